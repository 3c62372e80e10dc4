#pragma once
// String trimming, ASCII case folding and tests on command-line tokens.

#include <string>

namespace kvr {

// The trimming set: space, tab, line feed, carriage return and vertical tab.
bool is_trim_char(char c);

// Remove the leading / trailing / both runs of trimming-set bytes, in place.
void trim_left(std::string& s);
void trim_right(std::string& s);
void trim_both(std::string& s);

// ASCII-only case folding in place; bytes other than letters are kept.
void case_upper(std::string& s);
void case_lower(std::string& s);

// Case-folded copies.
std::string str_get_lowercase(std::string s);
std::string str_get_uppercase(std::string s);

// True for tokens such as "-v", "-x5", "--name"; false for "-", "-5", "-.5", "v".
bool is_option(std::string token);

// True when the numeric prefix of the token is a non-zero float (NaN included),
// or when the token is zero written with '0' digits, one sign and one point.
bool is_digital(std::string token);

// True when some entry of argv[0..argc-1] equals option exactly.
bool HaveOption(int argc, char** argv, const std::string& option);

// True when a file name can stand as it is in the lines the programs print
// to run (python3 -c "... nib.load('NAME') ..."): not empty, and holding
// none of ' " \ $ ` ! (a quote or what the shell expands inside double
// quotes). Lines for other names print a name for the user to fill in.
bool QuotableInPrintedLine(const std::string& name);

}  // namespace kvr

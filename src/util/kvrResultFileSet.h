#pragma once
// The files of one result, put in place together.
//
// While a kvrResultFileSet is alive it is the active set of its thread: the
// file writers (images and transformation text) build each file under a
// temporary name beside its final name, as they always do, and hand the pair
// to the active set instead of renaming at once. Commit() renames every file
// into place only after all were written; a set that is not committed (a
// failed write, an early return) removes its temporary files when it ends,
// so the final names keep whatever they held before.
//
// Commit() also refuses, before renaming anything, a final name that is an
// existing special file or folder, or that is the same file (device and inode)
// as one of the inputs the set protects. A symbolic link at a final name is
// replaced by the new file, never written through.
//
// Sets nest: committing an inner set hands its files (and the inputs it
// protects) to the enclosing set, which puts everything in place at its own
// commit.
//
// Signals and exit(): while any set is open, the temporary files of every
// open set (from the moment a writer takes the temporary name) are removed
// when SIGINT, SIGTERM or SIGHUP ends the process, or exit() does; a handler
// of the caller's that lets the process go on leaves them all in place (see
// kvrTemporaryFileRegistry). The renames of a commit are not interrupted: a
// signal that arrives during them takes effect once all files are in place.

#include <string>
#include <utility>
#include <vector>

class kvrResultFileSet {
 public:
  kvrResultFileSet();
  ~kvrResultFileSet();
  kvrResultFileSet(const kvrResultFileSet&) = delete;
  kvrResultFileSet& operator=(const kvrResultFileSet&) = delete;

  // A file that no result may replace (an input image).
  void ProtectInput(const std::string& name);

  // Takes the file written under `temporary` as the future `name`. A second
  // file for the same name replaces the first (whose temporary is removed).
  void Add(const std::string& temporary, const std::string& name);

  // Checks every final name, then renames all temporaries into place (or, for
  // an inner set, hands them to the enclosing set). False, after an "error: "
  // line, when a check fails or a file cannot be put in place; the temporaries
  // are removed then and no final name is touched by a failed check.
  bool Commit();

  // Appends `text` to the file `name` at once (kvr::AppendToRegularFile), with
  // the checks of Commit: false, after an "error: " line and with nothing
  // written, when `name` is a folder or special file (a FIFO is refused, never
  // waited on) or the same file as one of the inputs the set protects, or when
  // it cannot be opened or written whole (a write cut short is cut back). A
  // link is followed when it leads to a regular file.
  bool Append(const std::string& name, const std::string& text) const;

  // The number of files the set holds.
  std::size_t Size() const { return files_.size(); }

  // The set of the calling thread that writers hand their files to; null when
  // there is none.
  static kvrResultFileSet* Active();

  // The end of a writer that built `name` under `temporary`: handed to the
  // active set, or renamed into place at once when there is none. False when
  // the rename fails (the temporary is removed then).
  static bool Place(const std::string& temporary, const std::string& name);

  // A temporary name a writer is about to build a file under: with an active
  // set, the set removes the file when it ends uncommitted, and a signal
  // removes it before it takes effect (see above). Without one it is ignored.
  static void NoteTemporary(const std::string& temporary);

 private:
  void Discard();

  std::vector<std::pair<std::string, std::string>> files_;  // temporary, final name
  std::vector<std::string> pending_;                        // temporaries not handed over yet
  std::vector<std::string> inputs_;
  kvrResultFileSet* outer_;
  bool done_ = false;
  bool committed_ = false;
};

// docs/kvralign.md's numpy lines that carry a result between kvralign and
// ITK-based tools, run as the page gives them on results of 2-D and 3-D
// runs: what they write as an ITK transform maps ITK's points as the result
// maps the library's, and a transform an ITK tool wrote, centre and all, comes
// back as the map it holds, a 2-D one keeping z.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "kvrReadmeCommands.h"
#include "kvrRunCommand.h"
#include "kvrScratchDir.h"

namespace {

using Matrix = std::vector<std::vector<double>>;

// The page's python block that starts with the lines' own import.
std::string DocsBlock() {
  const std::string docs = kvrtest::ReadTextFile(std::string(KVR_SOURCE_DIR) + "/docs/kvralign.md");
  const std::size_t at = docs.find("# kvralign -> ITK");
  if (at == std::string::npos) return "";
  const std::size_t from = docs.rfind("```python\n", at);
  const std::size_t to = docs.find("```", at);
  if (from == std::string::npos || to == std::string::npos) return "";
  return docs.substr(from + 10, to - from - 10);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

Matrix ReadRows(const std::string& path) {
  Matrix m;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream row(line);
    std::vector<double> values;
    for (double v; row >> v;) values.push_back(v);
    if (!values.empty()) m.push_back(values);
  }
  return m;
}

// The fields of an ITK transform file: its type, parameters and centre.
struct ItkTransform {
  std::string type;
  std::vector<double> parameters, centre;
};

ItkTransform ReadItk(const std::string& path) {
  ItkTransform t;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    std::istringstream values(line.substr(colon + 1));
    if (key == "Transform") values >> t.type;
    std::vector<double>* out = key == "Parameters" ? &t.parameters : key == "FixedParameters" ? &t.centre : nullptr;
    for (double v; out != nullptr && values >> v;) out->push_back(v);
  }
  return t;
}

// An ITK transform's map of an LPS point p of its own dimension: A (p - c) + c + t.
std::vector<double> ItkMaps(const ItkTransform& t, const std::vector<double>& p) {
  const std::size_t d = p.size();
  std::vector<double> q(d);
  for (std::size_t r = 0; r < d; ++r) {
    q[r] = t.centre[r] + t.parameters[d * d + r];
    for (std::size_t c = 0; c < d; ++c) q[r] += t.parameters[r * d + c] * (p[c] - t.centre[c]);
  }
  return q;
}

// A 4 x 4 matrix's map of a RAS point.
std::vector<double> Maps(const Matrix& m, const std::vector<double>& p) {
  std::vector<double> q(3);
  for (int r = 0; r < 3; ++r) q[r] = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2] + m[r][3];
  return q;
}

struct Case {
  const char* name;
  int d;
  Matrix result;        // kvralign's matrix, RAS, target to source
  ItkTransform peer;    // an ITK tool's transform, LPS, fixed to moving
};

TEST(DocsItkRecipe, CarriesResultsBothWaysIn2DAnd3D) {
  const std::string block = DocsBlock();
  ASSERT_FALSE(block.empty());
  const double c10 = std::cos(0.1745329), s10 = std::sin(0.1745329);
  const Case cases[] = {
      {"3-D", 3,
       {{0.98, -0.17, 0.05, 12.5}, {0.16, 0.99, -0.03, -7.25}, {-0.04, 0.02, 1.01, 3.5}, {0, 0, 0, 1}},
       {"AffineTransform_double_3_3", {1.01, 0.1, 0, -0.1, 0.99, 0.02, 0, -0.02, 1, 4, -6, 2.5}, {30, -20, 10}}},
      {"2-D, axial slices", 2,
       {{c10, -s10, 0, 13.094}, {s10, c10, 0, 15.922}, {0, 0, 1, 0}, {0, 0, 0, 1}},
       {"AffineTransform_double_2_2", {c10, s10, -s10, c10, -13, 16}, {110, 128}}},
  };
  kvrtest::ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = dir.File(std::to_string(c.d));
    {
      std::ofstream mat(stem + "_result.mat");
      mat.precision(17);
      for (const auto& row : c.result) mat << row[0] << " " << row[1] << " " << row[2] << " " << row[3] << "\n";
    }
    // kvralign -> ITK, as the page gives it for a d-D tool.
    std::string out = block.substr(0, block.find("# ITK -> kvralign"));
    ReplaceAll(out, "d = 3\n", "d = " + std::to_string(c.d) + "\n");
    ReplaceAll(out, "out/head3d.AFF", stem + "_result.mat");
    ReplaceAll(out, "out/head3d_itk.tfm", stem + "_itk.tfm");
    const std::string outScript = stem + "_out.py";
    std::ofstream(outScript) << out;
    const kvrtest::CommandResult wrote = kvrtest::RunCommand(std::string(KVR_PYTHON) + " " + outScript);
    ASSERT_EQ(wrote.status, 0) << wrote.output;
    const ItkTransform itk = ReadItk(stem + "_itk.tfm");
    EXPECT_EQ(itk.type, c.peer.type);
    ASSERT_EQ(itk.parameters.size(), static_cast<std::size_t>(c.d * c.d + c.d));
    ASSERT_EQ(itk.centre.size(), static_cast<std::size_t>(c.d));
    // ITK takes an LPS point where the result takes its RAS point: x and y negated.
    for (const std::vector<double>& ras : {std::vector<double>{0, 0, 0}, {40, -25, 15}, {-60, 80, 0}}) {
      const std::vector<double> q = Maps(c.result, ras);
      std::vector<double> lps = {-ras[0], -ras[1], ras[2]};
      lps.resize(static_cast<std::size_t>(c.d));
      const std::vector<double> p = ItkMaps(itk, lps);
      EXPECT_NEAR(p[0], -q[0], 1e-9);
      EXPECT_NEAR(p[1], -q[1], 1e-9);
      if (c.d == 3) EXPECT_NEAR(p[2], q[2], 1e-9);
    }
    // ITK -> kvralign, on the peer's transform.
    {
      std::ofstream tfm(stem + "_peer.tfm");
      tfm.precision(17);
      tfm << "#Insight Transform File V1.0\n#Transform 0\nTransform: " << c.peer.type << "\nParameters:";
      for (double v : c.peer.parameters) tfm << " " << v;
      tfm << "\nFixedParameters:";
      for (double v : c.peer.centre) tfm << " " << v;
      tfm << "\n";
    }
    std::string in = "import numpy as np\nF = np.diag([-1.0, -1.0, 1.0, 1.0])\n" +
                     block.substr(block.find("# ITK -> kvralign"));
    ReplaceAll(in, "out/head3d_itk.tfm", stem + "_peer.tfm");
    ReplaceAll(in, "out/head3d_from_itk.mat", stem + "_from_itk.mat");
    const std::string inScript = stem + "_in.py";
    std::ofstream(inScript) << in;
    const kvrtest::CommandResult read = kvrtest::RunCommand(std::string(KVR_PYTHON) + " " + inScript);
    ASSERT_EQ(read.status, 0) << read.output;
    const Matrix m = ReadRows(stem + "_from_itk.mat");
    ASSERT_EQ(m.size(), 4u);
    for (const std::vector<double>& ras : {std::vector<double>{0, 0, 0}, {40, -25, 15}, {-60, 80, -30}}) {
      std::vector<double> lps = {-ras[0], -ras[1], ras[2]};
      lps.resize(static_cast<std::size_t>(c.d));
      const std::vector<double> p = ItkMaps(c.peer, lps);
      const std::vector<double> q = Maps(m, ras);
      EXPECT_NEAR(q[0], -p[0], 1e-6);
      EXPECT_NEAR(q[1], -p[1], 1e-6);
      // A 2-D transform keeps a point's z.
      EXPECT_NEAR(q[2], c.d == 3 ? p[2] : ras[2], 1e-6);
    }
    EXPECT_EQ(m[3], (std::vector<double>{0, 0, 0, 1}));
  }
}

}  // namespace

// kovrinda-cloud-schema: writes the cloud schema of the synchronised tables (see cloud/README.md).
// The build runs it; the file it writes is loaded by cloud/scripts/cluster.sh --schema.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "generator/schema.h"
#include "models/registry.h"

namespace {

const char* kUsage = "usage: kovrinda-cloud-schema [--output <file.sql>]   (default: standard output)\n";

// Writes beside the target and renames, so a failed run never leaves half a schema for the build.
void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    throw std::runtime_error("cannot replace " + path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  try {
    const std::string sql = kov::cloud::schema_sql(kov::models::syncable_models());
    if (output.empty()) {
      std::cout << sql;
    } else {
      write_file(output, sql);
    }
  } catch (const std::exception& e) {
    std::cerr << "kovrinda-cloud-schema: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

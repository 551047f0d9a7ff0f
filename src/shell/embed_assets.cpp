// embed_assets: compiles a folder of files into one C++ source holding their Brotli streams.
//
//   embed_assets <out.cpp> <out.d> <table-name> <folder> [file ...]
//
// Without a file list every regular file below <folder> is taken. The source defines
// `launcher_shell::assets::<table-name>()` (entries sorted by path) and, for the web table, the
// script hashes. The depfile names every input so the build reruns the tool when one changes.
#include <brotli/encode.h>
#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Input {
  std::string key;  // "/assets/x.js"
  fs::path file;
  std::string plain;
  std::string packed;
};

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string lower_extension(const std::string& key) {
  auto slash = key.rfind('/');
  auto dot = key.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = key.substr(dot + 1);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  return e;
}

std::string compress(const std::string& key, const std::string& plain) {
  std::string ext = lower_extension(key);
  BrotliEncoderMode mode = BROTLI_MODE_GENERIC;
  if (ext == "woff2") mode = BROTLI_MODE_FONT;
  else if (ext == "js" || ext == "css" || ext == "html" || ext == "svg" || ext == "json") mode = BROTLI_MODE_TEXT;
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, mode, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed for " + key);
  out.resize(size);
  return out;
}

// A C++ string literal of arbitrary bytes, split into lines, with octal escapes.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << "\"";
  std::size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 100) {
      out << "\"\n    \"";
      col = 0;
    }
    // Octal escapes are always three digits, so a following digit never joins them.
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++col;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      col += 4;
    }
  }
  out << "\"";
}

std::string script_hash(const std::string& plain) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(plain.data()), plain.size());
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string text = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return text;
}

// The bodies of the page's inline scripts: "<script>" without attributes up to "</script>".
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<script>", close = "</script>";
  for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    auto start = at + open.size();
    auto end = html.find(close, start);
    if (end == std::string::npos) break;
    out.push_back(html.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

// Script order: inline scripts of index.html, shared module, launcher page, root module, overlay page.
int script_rank(const std::string& key) {
  std::string name = key.substr(key.rfind('/') + 1);
  if (name.starts_with("App-")) return 1;
  if (name.starts_with("index-")) return 2;
  if (name.starts_with("Overlay-")) return 3;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed_assets <out.cpp> <out.d> <table-name> <folder> [file ...]\n";
    return 2;
  }
  try {
    fs::path out_path = argv[1], dep_path = argv[2];
    std::string table = argv[3];
    fs::path root = fs::absolute(argv[4]);
    std::vector<Input> inputs;
    auto add = [&](const fs::path& file) {
      std::string rel = fs::relative(file, root).generic_string();
      inputs.push_back(Input{"/" + rel, file, read_bytes(file), {}});
    };
    if (argc > 5) {
      for (int i = 5; i < argc; ++i) add(root / argv[i]);
    } else {
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) add(e.path());
    }
    std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.key < b.key; });
    for (auto& in : inputs) in.packed = compress(in.key, in.plain);

    std::ostringstream src;
    src << "// Generated by embed_assets from " << root.generic_string() << ". Do not edit.\n"
        << "#include \"shell/assets.hpp\"\n\nnamespace launcher_shell::assets {\nnamespace {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      src << "// " << inputs[i].key << "\nconstexpr char " << table << "_" << i << "[] =\n    ";
      write_literal(src, inputs[i].packed);
      src << ";\n";
    }
    src << "constexpr EmbeddedFile " << table << "_entries[] = {\n";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      src << "    {";
      write_literal(src, inputs[i].key);
      src << ", {" << table << "_" << i << ", " << inputs[i].packed.size() << "}, " << inputs[i].plain.size() << "},\n";
    }
    if (inputs.empty()) src << "    {\"\", {}, 0},\n";
    src << "};\n}  // namespace\n\nstd::span<const EmbeddedFile> " << table << "() {\n  return {" << table
        << "_entries, " << inputs.size() << "};\n}\n";

    std::vector<std::pair<int, std::string>> hashes;
    for (const auto& in : inputs) {
      if (lower_extension(in.key) == "js") hashes.emplace_back(script_rank(in.key), script_hash(in.plain));
      // Inline scripts of the page (the early start-up script of index.html) come first.
      if (in.key == "/index.html")
        for (const auto& body : inline_scripts(in.plain)) hashes.emplace_back(-1, script_hash(body));
    }
    std::stable_sort(hashes.begin(), hashes.end(), [](auto& a, auto& b) { return a.first < b.first; });
    src << "\nstd::span<const std::string_view> " << table
        << "_script_hashes() {\n  static constexpr std::string_view hashes[] = {";
    for (const auto& h : hashes) src << "\n      \"" << h.second << "\",";
    if (hashes.empty()) src << "\"\"";
    src << "};\n  return {hashes, " << hashes.size() << "};\n}\n\n}  // namespace launcher_shell::assets\n";

    // Write only when changed, so an unchanged front end does not recompile the table.
    std::string text = src.str();
    bool same = fs::exists(out_path) && read_bytes(out_path) == text;
    if (!same) {
      std::ofstream o(out_path, std::ios::binary | std::ios::trunc);
      o << text;
      if (!o) throw std::runtime_error("cannot write " + out_path.string());
    }
    std::ofstream d(dep_path, std::ios::trunc);
    auto escape = [](std::string s) {
      std::string r;
      for (char c : s) {
        if (c == ' ' || c == '#' || c == '$') r += '\\';
        r += c;
      }
      return r;
    };
    d << escape(out_path.string()) << ":";
    for (const auto& in : inputs) d << " \\\n  " << escape(fs::absolute(in.file).string());
    d << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
}

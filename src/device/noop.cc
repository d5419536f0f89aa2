#include "device/noop.h"

#include <vector>

namespace opds::device {

std::string DestinationDir(const std::string& format) {
  if (format == "pdf" || format == "txt" || format == "azw3" || format == "mobi") {
    return kDocumentsDir;
  }
  return kBooksDir;
}

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(a + "/" + b);
}

std::string Noop::Dir(const std::string& format) {
  if (DestinationDir(format) == kDocumentsDir) return JoinPath(base_, "documents");
  return JoinPath(base_, "books");
}

std::string Noop::StateDir() { return JoinPath(base_, ".opds"); }

void Noop::WriteLine(const std::string& line) {
  std::FILE* out = out_ != nullptr ? out_ : stdout;
  std::string text = line + "\n";
  // One write per line, flushed so that progress shows as it happens.
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace opds::device

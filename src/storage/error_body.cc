/*
 * Reads an XML error document into a map from element name to text, with a small strict reader in
 * place of a general parser. ParseErrorBody refuses oversized input and then makes one forward
 * pass, in which each step moves a shared position and a mismatch ends the read. Attributes,
 * nested elements, comments and CDATA all count as mismatches. Fields gathered before a failure
 * are dropped, so the caller gets a complete set or an empty map.
 */
#include "storage/error_body.h"

#include <utility>

namespace qx {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Moves `*at` only on a match, so callers can try one literal after another at the same place. At
// the end of the text a non-empty literal simply fails to match.
bool Expect(const std::string& text, size_t* at, const std::string& literal) {
  if (text.compare(*at, literal.size(), literal) != 0) return false;
  *at += literal.size();
  return true;
}

class FlatXmlReader {
 public:
  explicit FlatXmlReader(const std::string& text) : text_(text) {}

  bool Read(std::map<std::string, std::string>* fields) {
    if (text_.compare(0, 3, "\xEF\xBB\xBF") == 0) at_ = 3;
    SkipSpace();
    // The declaration is skipped unread; an encoding named in it has no effect.
    if (text_.compare(at_, 5, "<?xml") == 0) {
      size_t end = text_.find("?>", at_);
      if (end == std::string::npos) return false;
      at_ = end + 2;
      SkipSpace();
    }
    if (!Expect(text_, &at_, "<Error>")) return false;
    for (;;) {
      SkipSpace();
      // Tried before ReadElement, which would take the '<' and then fail on the '/'.
      if (Expect(text_, &at_, "</Error>")) break;
      std::string name, value;
      if (!ReadElement(&name, &value)) return false;
      // emplace keeps the first value when a name occurs twice.
      fields->emplace(name, value);
    }
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }

  bool ReadName(std::string* name) {
    size_t start = at_;
    while (at_ < text_.size() &&
           (IsAlnum(text_[at_]) || text_[at_] == '_' || text_[at_] == '-' || text_[at_] == '.')) {
      ++at_;
    }
    if (at_ == start || !(IsAlnum(text_[start]) || text_[start] == '_')) return false;
    *name = text_.substr(start, at_ - start);
    return true;
  }

  bool ReadElement(std::string* name, std::string* value) {
    if (!Expect(text_, &at_, "<") || !ReadName(name)) return false;
    // An element such as "<Code/>" is accepted and leaves the value empty.
    if (Expect(text_, &at_, "/>")) return true;
    if (!Expect(text_, &at_, ">")) return false;
    while (at_ < text_.size() && text_[at_] != '<') {
      if (text_[at_] == '&') {
        if (!ReadReference(value)) return false;
      } else {
        value->push_back(text_[at_++]);
      }
    }
    // The end tag must repeat the name. A child element also stops the loop above at its '<' and
    // fails here, which is what keeps the document flat.
    return Expect(text_, &at_, "</") && Expect(text_, &at_, *name) && Expect(text_, &at_, ">");
  }

  bool ReadReference(std::string* value) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (const auto& [entity, c] : kEntities) {
      if (Expect(text_, &at_, entity)) {
        value->push_back(c);
        return true;
      }
    }
    // Numeric references of ASCII characters only; the error texts of the service are ASCII.
    if (!Expect(text_, &at_, "&#")) return false;
    const bool hex = Expect(text_, &at_, "x");
    unsigned code = 0;
    size_t digits = 0;
    // Six digits at most keep `code` far from overflow; a seventh then fails the test for ';'. For
    // "&#x41;" the sum is 4 * 16 + 1 = 65, an 'A'.
    while (at_ < text_.size() && text_[at_] != ';' && digits < 6) {
      const char c = ToLower(text_[at_]);
      unsigned d;
      if (IsDigit(c))
        d = static_cast<unsigned>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
      code = code * (hex ? 16 : 10) + d;
      ++digits;
      ++at_;
    }
    if (digits == 0 || !Expect(text_, &at_, ";") || code == 0 || code > 0x7F) return false;
    value->push_back(static_cast<char>(code));
    return true;
  }

  // A reference, not a copy: the text must outlive the reader.
  const std::string& text_;
  size_t at_ = 0;
};

}  // namespace

bool ParseErrorBody(const std::string& xml, std::map<std::string, std::string>* fields) {
  fields->clear();
  if (xml.size() > kMaxErrorBodySize) return false;
  FlatXmlReader reader(xml);
  if (reader.Read(fields)) return true;
  fields->clear();
  return false;
}

}  // namespace qx

#include "platform/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace kelvane::unicode {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
  // fromUTF8 substitutes U+FFFD for invalid sequences.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
}

std::string toUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool isPrintableAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Decodes the scalar starting at byte `i`, or nullopt for an invalid sequence.
std::optional<UChar32> scalarAt(std::string_view text, std::size_t& i) {
  UChar32 c;
  int32_t index = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), index, static_cast<int32_t>(text.size()),
          c);
  i = static_cast<std::size_t>(index);
  if (c < 0) return std::nullopt;
  return c;
}

// Trims scalars for which `strip` holds from both ends. Works on valid and
// invalid UTF-8 alike: an invalid sequence is never stripped.
template <class Pred>
std::string trimScalars(std::string_view text, Pred strip) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    auto c = scalarAt(text, next);
    if (!c || !strip(*c)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the start of the last scalar.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    auto c = scalarAt(text, probe);
    if (!c || probe != end || !strip(*c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool isSpaceSeparator(UChar32 c) { return u_charType(c) == U_SPACE_SEPARATOR; }

const icu::Normalizer2& nfd() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFD normalizer unavailable");
  return *n;
}

icu::UnicodeString decomposed(const icu::UnicodeString& text) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfd().normalize(text, status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU normalization failed");
  return out;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!scalarAt(text, i)) return false;
  }
  return true;
}

std::string repairUtf8(std::string_view text) {
  if (isValidUtf8(text)) return std::string(text);
  return toUtf8(fromUtf8(text));
}

std::string trimWhitespaceAndNewlines(std::string_view text) {
  return trimScalars(text, [](UChar32 c) {
    int8_t type = u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
           (c >= 0x09 && c <= 0x0D) || c == 0x85;
  });
}

std::string trimSpacesAndTabs(std::string_view text) {
  return trimScalars(text, [](UChar32 c) { return c == 0x09 || isSpaceSeparator(c); });
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  icu::UnicodeString u = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    out.push_back(toUtf8(icu::UnicodeString(u, start, end - start)));
  }
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  // Table cells are nearly always plain ASCII, where each byte is one
  // character; this keeps long listings cheap.
  if (isPrintableAscii(text)) return text.size();
  return graphemes(text).size();
}

bool isWhitespace(std::string_view character) {
  std::size_t i = 0;
  auto c = scalarAt(character, i);
  return c && u_hasBinaryProperty(*c, UCHAR_WHITE_SPACE);
}

bool hasWholeNumberValue(std::string_view character) {
  std::size_t i = 0;
  auto c = scalarAt(character, i);
  if (!c || i != character.size()) return false;  // not exactly one scalar
  if (u_getIntPropertyValue(*c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
  double value = u_getNumericValue(*c);
  return value != U_NO_NUMERIC_VALUE && value == static_cast<double>(static_cast<long long>(value));
}

std::string upperCased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string lowerCased(std::string_view text) {
  icu::UnicodeString u = fromUtf8(text);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return decomposed(fromUtf8(a)) == decomposed(fromUtf8(b));
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Canonical caseless match: NFD(fold(NFD(x))).
  auto key = [](std::string_view s) {
    icu::UnicodeString u = decomposed(fromUtf8(s));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return decomposed(u);
  };
  return key(a) == key(b);
}

}  // namespace kelvane::unicode

#include "platform/unicode.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>
#include <unicode/uvernum.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/shared_library.h"

namespace kelvane::unicode {
namespace {

// ICU is loaded on first use (most runs, such as help, the version or a
// listing of plain names, never reach it). Its C functions carry the
// version in their names (u_charType_72), as the headers spell them.
#define KELVANE_ICU_NAME(name) KELVANE_ICU_STRING(name)
#define KELVANE_ICU_STRING(name) #name
#define KELVANE_ICU_FUNCTION(name) \
  decltype(&::name) name = library.function<decltype(&::name)>(KELVANE_ICU_NAME(name))

struct Icu {
  static const Icu& get() {
    static const Icu loaded;
    return loaded;
  }

  SharedLibrary library{"libicuuc.so." U_ICU_VERSION_SHORT};
  KELVANE_ICU_FUNCTION(u_charType);
  KELVANE_ICU_FUNCTION(u_hasBinaryProperty);
  KELVANE_ICU_FUNCTION(u_getIntPropertyValue);
  KELVANE_ICU_FUNCTION(u_getNumericValue);
  KELVANE_ICU_FUNCTION(u_strFromUTF8WithSub);
  KELVANE_ICU_FUNCTION(u_strToUTF8);
  KELVANE_ICU_FUNCTION(u_strToUpper);
  KELVANE_ICU_FUNCTION(u_strToLower);
  KELVANE_ICU_FUNCTION(u_strFoldCase);
  KELVANE_ICU_FUNCTION(ubrk_open);
  KELVANE_ICU_FUNCTION(ubrk_first);
  KELVANE_ICU_FUNCTION(ubrk_next);
  KELVANE_ICU_FUNCTION(ubrk_close);
  KELVANE_ICU_FUNCTION(unorm2_getNFDInstance);
  KELVANE_ICU_FUNCTION(unorm2_normalize);
};

const Icu& icu() { return Icu::get(); }

void require(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) throw std::runtime_error(std::string("ICU ") + what + " failed");
}

// Text in UTF-16, as ICU works on it.
using Utf16 = std::u16string;

// Each invalid sequence becomes U+FFFD. A UTF-8 byte never gives more than
// one UTF-16 unit.
Utf16 fromUtf8(std::string_view text) {
  Utf16 out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu().u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                             static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  require(status, "UTF-8 decoding");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A UTF-16 unit never gives more than three UTF-8 bytes.
std::string toUtf8(const Utf16& text) {
  std::string out(text.size() * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu().u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                    static_cast<int32_t>(text.size()), &status);
  require(status, "UTF-8 encoding");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// Runs an ICU function that writes `source` transformed into a buffer and
// returns the length it needs: once to learn the length, once to fill it.
template <class Transform>
Utf16 transformed(const char* what, Transform transform) {
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed = transform(nullptr, 0, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR) require(status, what);
  Utf16 out(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  transform(out.data(), needed, &status);
  require(status, what);
  return out;
}

Utf16 decomposed(const Utf16& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfd = icu().unorm2_getNFDInstance(&status);
  require(status, "NFD normalizer");
  return transformed("normalization", [&](UChar* out, int32_t capacity, UErrorCode* s) {
    return icu().unorm2_normalize(nfd, text.data(), static_cast<int32_t>(text.size()), out,
                                  capacity, s);
  });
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

// ASCII answers come without ICU, so that plain text never loads it: in
// ASCII the only space separator is U+0020, the white space is that and
// U+0009-U+000D, the characters with a numeric value are the digits, case
// mapping and folding are the plain ones, and every text is its own NFD.
bool isAscii(UChar32 c) { return c < 0x80; }
bool isAscii(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}
bool isAsciiWhitespace(UChar32 c) { return c == 0x20 || (c >= 0x09 && c <= 0x0D); }

std::string asciiMapped(std::string_view text, int (*map)(int)) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
  return out;
}
int asciiUpper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
int asciiLower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool isSpaceSeparator(UChar32 c) {
  return isAscii(c) ? c == 0x20 : icu().u_charType(c) == U_SPACE_SEPARATOR;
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
    if (isAscii(c)) return isAsciiWhitespace(c);
    int8_t type = icu().u_charType(c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR ||
           (c >= 0x09 && c <= 0x0D) || c == 0x85;
  });
}

std::string trimSpacesAndTabs(std::string_view text) {
  return trimScalars(text, [](UChar32 c) { return c == 0x09 || isSpaceSeparator(c); });
}

std::vector<std::string> graphemes(std::string_view text) {
  std::vector<std::string> out;
  if (isPrintableAscii(text)) {
    for (char c : text) out.emplace_back(1, c);
    return out;
  }
  const Utf16 u = fromUtf8(text);
  UErrorCode status = U_ZERO_ERROR;
  UBreakIterator* it =
      icu().ubrk_open(UBRK_CHARACTER, "", u.data(), static_cast<int32_t>(u.size()), &status);
  require(status, "character break iterator");
  int32_t start = icu().ubrk_first(it);
  for (int32_t end = icu().ubrk_next(it); end != UBRK_DONE;
       start = end, end = icu().ubrk_next(it)) {
    out.push_back(
        toUtf8(u.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))));
  }
  icu().ubrk_close(it);
  return out;
}

std::size_t graphemeCount(std::string_view text) {
  // Table cells are nearly always plain ASCII, where each byte is one
  // character; this keeps long listings cheap.
  if (isPrintableAscii(text)) return text.size();
  return graphemes(text).size();
}

std::size_t displayWidth(std::string_view text) {
  if (isPrintableAscii(text)) return text.size();
  std::size_t width = 0;
  for (const std::string& character : graphemes(text)) {
    bool wide = false, visible = false;
    for (std::size_t i = 0; i < character.size();) {
      const auto c = scalarAt(character, i);
      if (!c) {
        visible = true;  // shown as a replacement character
        ++i;
        continue;
      }
      const auto eastAsian = icu().u_getIntPropertyValue(*c, UCHAR_EAST_ASIAN_WIDTH);
      wide = wide || eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH ||
             icu().u_hasBinaryProperty(*c, UCHAR_EMOJI_PRESENTATION) ||
             *c == 0xFE0F;  // an emoji asked for in its picture form
      const int8_t type = icu().u_charType(*c);
      visible = visible || (type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK &&
                            type != U_FORMAT_CHAR && type != U_CONTROL_CHAR);
    }
    width += wide ? 2 : visible ? 1 : 0;
  }
  return width;
}

bool isWhitespace(std::string_view character) {
  std::size_t i = 0;
  auto c = scalarAt(character, i);
  if (!c) return false;
  return isAscii(*c) ? isAsciiWhitespace(*c) : icu().u_hasBinaryProperty(*c, UCHAR_WHITE_SPACE);
}

bool hasWholeNumberValue(std::string_view character) {
  std::size_t i = 0;
  auto c = scalarAt(character, i);
  if (!c || i != character.size()) return false;  // not exactly one scalar
  if (isAscii(*c)) return *c >= '0' && *c <= '9';
  if (icu().u_getIntPropertyValue(*c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) return false;
  double value = icu().u_getNumericValue(*c);
  return value != U_NO_NUMERIC_VALUE && value == static_cast<double>(static_cast<long long>(value));
}

std::string upperCased(std::string_view text) {
  if (isAscii(text)) return asciiMapped(text, asciiUpper);
  const Utf16 u = fromUtf8(text);
  return toUtf8(transformed("upper-casing", [&](UChar* out, int32_t capacity, UErrorCode* s) {
    return icu().u_strToUpper(out, capacity, u.data(), static_cast<int32_t>(u.size()), "", s);
  }));
}

std::string lowerCased(std::string_view text) {
  if (isAscii(text)) return asciiMapped(text, asciiLower);
  const Utf16 u = fromUtf8(text);
  return toUtf8(transformed("lower-casing", [&](UChar* out, int32_t capacity, UErrorCode* s) {
    return icu().u_strToLower(out, capacity, u.data(), static_cast<int32_t>(u.size()), "", s);
  }));
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return false;
  return decomposed(fromUtf8(a)) == decomposed(fromUtf8(b));
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (isAscii(a) && isAscii(b)) return asciiMapped(a, asciiLower) == asciiMapped(b, asciiLower);
  // Canonical caseless match: NFD(fold(NFD(x))).
  auto key = [](std::string_view s) {
    const Utf16 u = decomposed(fromUtf8(s));
    return decomposed(
        transformed("case folding", [&](UChar* out, int32_t capacity, UErrorCode* status) {
          return icu().u_strFoldCase(out, capacity, u.data(), static_cast<int32_t>(u.size()),
                                     U_FOLD_CASE_DEFAULT, status);
        }));
  };
  return key(a) == key(b);
}

}  // namespace kelvane::unicode

// Header texts of received mail: RFC 2047 encoded words, RFC 2231
// parameters and charset conversion, read without GMime's own decoders
// (which drop every word after a padded base64 word).
#pragma once

#include <optional>
#include <string>
#include <string_view>

typedef struct _GMimeObject GMimeObject;

namespace postwarden {

// Bytes in `charset` to valid UTF-8, undecodable bytes replaced. Labels
// read as the WHATWG Encoding Standard reads them ("iso-8859-1" as
// Windows-1252, "shift_jis" as Windows-31J...). A label nobody knows, and
// US-ASCII, read as UTF-8 when the bytes are valid UTF-8, else as
// Windows-1252; an empty charset reads as UTF-8. Always holds a value.
// Controls are kept: this reads bodies too.
std::optional<std::string> convert_charset(std::string_view bytes, std::string_view charset);

// A header value with its encoded words decoded. Adjacent words are joined
// without the white space between them, and the bytes of neighbouring words
// in one charset are converted together (a character may be split across
// two words). A word that does not parse stays as written; line breaks of
// folding are dropped; the result is valid UTF-8 without controls (CR, LF
// and TAB read as a space, C0, DEL and C1 controls are dropped).
std::string decode_header_value(std::string_view value);

// An address list with each run of encoded words outside angle brackets and
// comments turned into (or kept inside) a quoted string of its decoded text
// (controls treated as by decode_header_value), so an address parser reads
// the names without decoding anything itself. The rest stays as written.
std::string quote_encoded_words(std::string_view addresses);

// A parameter of a Content-Type or Content-Disposition value, decoded:
// RFC 2231 (name*=charset'lang'%XX, continuations name*0, name*1*, ...,
// joined as bytes before the charset conversion), else the plain value with
// its encoded words decoded; controls treated as by decode_header_value.
// Nothing when the parameter is absent.
std::optional<std::string> mime_parameter(std::string_view header_value, std::string_view name);

// A header of a parsed MIME part as written (folded, not decoded); empty
// when absent.
std::string raw_mime_header(GMimeObject* object, const char* name);

// The part's file name: the Content-Disposition filename, else the
// Content-Type name; empty when it has neither.
std::string mime_part_filename(GMimeObject* object);

}  // namespace postwarden

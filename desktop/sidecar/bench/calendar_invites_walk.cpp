// Looking for calendar invitations in a message without any must cost a
// small fraction of parsing it: only the part tree is walked, nothing is
// decoded. Prints the ratio; exits 1 when it is not under 0.1.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gmime/gmime.h>

#include "calendar_invites.h"
#include "mail_records.h"

namespace {

// Builds about 2 MB: 20 parts of 1,300 lines, each 76 characters plus CRLF, or 101,400 bytes a
// part. The five types repeat in turn and none is a calendar type, so the expected number of
// invitations is zero.
std::string build_message() {
  static const char* kTypes[] = {"application/pdf", "image/png", "text/plain; charset=utf-8",
                                 "application/zip", "text/html; charset=utf-8"};
  std::string out =
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: large\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b0\"\r\n\r\n";
  // 76 characters are 19 complete base64 groups, so each line decodes by itself without padding.
  const std::string line(76, 'Q');
  for (int part = 0; part < 20; ++part) {
    out += "--b0\r\nContent-Type: ";
    out += kTypes[part % 5];
    out += "\r\nContent-Disposition: attachment; filename=\"file" + std::to_string(part) +
           ".bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (int l = 0; l < 1300; ++l) out += line + "\r\n";  // about 100 KB per part
  }
  return out + "--b0--\r\n";
}

// The caller owns the returned message and must unref it; the parser and the stream are released
// here.
GMimeMessage* parse(const std::string& text) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(text.data(), text.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

// Needs at least one value. For the 31 rounds it returns index 15 of the sorted copy, the true
// middle.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  postwarden::ensure_gmime_initialized();
  const std::string text = build_message();
  using clock = std::chrono::steady_clock;
  constexpr int kRounds = 31;

  std::vector<double> parse_us, walk_us;
  std::size_t found = 0;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = clock::now();
    // Each round parses afresh, so the walk cannot profit from anything an earlier walk left in
    // the message. The unref comes after t2 and is therefore in neither figure.
    GMimeMessage* message = parse(text);
    const auto t1 = clock::now();
    found += postwarden::extract_calendar_invites_from_mime(GMIME_OBJECT(message)).size();
    const auto t2 = clock::now();
    g_object_unref(message);
    parse_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    walk_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // Medians keep a few disturbed rounds from deciding the result. A parse of 5,000 us and a walk
  // of 100 us would give 0.02.
  const double ratio = median(walk_us) / median(parse_us);
  std::printf("message %.2f MB, 20 parts: parse %.1f us, calendar walk %.1f us, ratio %.4f (target < 0.1)\n",
              static_cast<double>(text.size()) / 1e6, median(parse_us), median(walk_us), ratio);
  // Checked before the ratio, because the speed of a walk that reports invitations here would mean
  // nothing.
  if (found != 0) {
    std::printf("FAIL: found invitations in a message without calendar parts\n");
    return 1;
  }
  if (ratio >= 0.1) {
    std::printf("FAIL: calendar walk ratio %.4f is not under 0.1\n", ratio);
    return 1;
  }
  return 0;
}

// Header decoding of hostile values: each shape at 10 KB, 100 KB and 1 MB,
// the median of several runs. One message with such a header is listed on
// every page of its folder, so the cost must grow no faster than its size.
// Verdicts for each shape:
//   linear  the 1 MB value within 10 times the 100 KB one. Linear decoding
//           sits right at 10 (the cost per byte is the same at both sizes),
//           so the runs' own spread decides: the 1 MB value's lower quartile
//           against 10 times the 100 KB value's upper quartile. A cost that
//           grows faster (n log n gives 12, the old quadratic fault 100)
//           stays out of reach of the spread.
//   budget  the 1 MB value within kBudgetRatio times the yardstick (a pass
//           of to_valid_utf8 over 1 MB of mixed UTF-8 in the same run): the
//           50 ms budget expressed against this machine's speed.
// Exits 1 when a verdict is missed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "mail_headers.h"
#include "mail_records.h"

namespace {

constexpr double kLinearLimit = 10;
// The yardstick took 1.1 ms on the machine these targets were set on (its
// faster runs, with other builds going on): 50 ms is 45 of it.
constexpr double kBudgetRatio = 45;
constexpr double kBudgetMs = 50;
constexpr int kRuns = 31;
constexpr std::size_t kSizes[] = {10'000, 100'000, 1'000'000};

std::size_t sink = 0;

// This thread's CPU time: decoding is CPU work alone, and on a machine
// shared with builds a run of 10 ms is cut into time slices that a run of
// 1 ms escapes, which would make any wall-clock ratio of the two a measure
// of the load.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The value below which `share` of the times lie.
double quantile(std::vector<double> times, double share) {
  std::sort(times.begin(), times.end());
  return times[static_cast<std::size_t>(share * static_cast<double>(times.size() - 1) + 0.5)];
}

double median(const std::vector<double>& times) { return quantile(times, 0.5); }

// `unit` repeated to `size` bytes (cut inside the last repetition).
std::string repeated(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> make;
  std::function<std::size_t(const std::string&)> decode;
};

std::size_t header(const std::string& v) { return postwarden::decode_header_value(v).size(); }

std::vector<Shape> shapes() {
  return {
      {"base64 word ending in a run of \"=\"",
       [](std::size_t n) { return "=?utf-8?b?QUJD" + std::string(n - 16, '=') + "?="; }, header},
      {"thousands of words",
       [](std::size_t n) { return repeated("=?utf-8?q?caf=C3=A9_au_lait?= ", n); }, header},
      {"alternating charsets",
       [](std::size_t n) {
         return repeated(
             "=?iso-8859-2?q?=B1?= =?koi8-r?b?wQ==?= =?shift_jis?b?k/o=?= =?iso-2022-jp?b?GyRCRnwbKEI=?= ", n);
       },
       header},
      {"unterminated words", [](std::size_t n) { return repeated("=?utf-8?q?never_closed ", n); }, header},
      {"word openers that never parse", [](std::size_t n) { return repeated("=?x?b?=?", n); }, header},
      {"RFC 2231 continuations",
       [](std::size_t n) {
         // As many sections as the value allows (at most 10,000), each about
         // the same length.
         const std::size_t sections = std::min<std::size_t>(9'999, n / 100);
         const std::string escapes = repeated("%E2%82%AC", n / sections - 24);
         std::string v = "attachment";
         for (std::size_t i = 0; v.size() < n; ++i)
           v += "; filename*" + std::to_string(i % sections) + "*=" + (i == 0 ? "utf-8''" : "") + escapes;
         v.resize(n);
         return v;
       },
       [](const std::string& v) { return postwarden::mime_parameter(v, "filename").value_or("").size(); }},
      {"address list with encoded names",
       [](std::size_t n) { return repeated("=?utf-8?q?J=C3=B6rg_M=C3=BCller?= <jorg@example.test>, ", n); },
       [](const std::string& v) { return postwarden::quote_encoded_words(v).size(); }},
  };
}

}  // namespace

int main() {
  // The yardstick: to_valid_utf8 checks and copies every byte once, the
  // least any decoder of 1 MB does; mixed text keeps it off its ASCII
  // shortcut. Timed in turn with the values of each shape, so a change of
  // load in the run reaches both sides of a ratio alike.
  const std::string mixed = repeated("Grüße aus Köln, 日本語の件名 and plain ASCII words. ", 1'000'000);

  bool ok = true;
  std::string summary;
  for (const Shape& shape : shapes()) {
    std::vector<std::string> values;
    for (std::size_t size : kSizes) values.push_back(shape.make(size));
    std::vector<double> times[4];
    for (int run = 0; run < kRuns; ++run) {
      for (std::size_t s = 0; s < 4; ++s) {
        const double start = cpu_ms();
        sink += s == 3 ? postwarden::to_valid_utf8(mixed).size() : shape.decode(values[s]);
        times[s].push_back(cpu_ms() - start);
      }
    }
    const double ms[3] = {median(times[0]), median(times[1]), median(times[2])};
    const double yardstick = median(times[3]);
    const double growth = ms[2] / ms[1];
    const double linear = quantile(times[2], 0.25) / quantile(times[1], 0.75);
    const double budget = ms[2] / yardstick;
    const bool linear_ok = linear <= kLinearLimit;
    const bool budget_ok = budget <= kBudgetRatio;
    ok = ok && linear_ok && budget_ok;
    std::printf("%s (1 MB decodes to %zu bytes)\n", shape.name, shape.decode(values[2]));
    std::printf("  10 KB %.3f ms, 100 KB %.3f ms, 1 MB %.3f ms; yardstick %.3f ms\n", ms[0], ms[1], ms[2], yardstick);
    std::printf("  linear: 1 MB / 100 KB %.2f by medians, %.2f by quartiles (target <= %.0f) %s\n", growth, linear,
                kLinearLimit, linear_ok ? "ok" : "MISSED");
    std::printf("  budget: 1 MB / yardstick %.2f (target <= %.0f, which is %.1f ms in this run) %s; 1 MB took %.3f ms "
                "(budget %.0f ms)\n",
                budget, kBudgetRatio, kBudgetRatio * yardstick, budget_ok ? "ok" : "MISSED", ms[2], kBudgetMs);
    char line[240];
    std::snprintf(line, sizeof line, "%s%s: linear %.2f (medians %.2f) %s, budget %.2f (%.2f ms) %s",
                  summary.empty() ? "" : "; ", shape.name, linear, growth, linear_ok ? "ok" : "MISSED", budget, ms[2],
                  budget_ok ? "ok" : "MISSED");
    summary += line;
  }
  std::printf("summary (linear <= %.0f, budget <= %.0f): %s\n", kLinearLimit, kBudgetRatio, summary.c_str());
  if (sink == 0) std::printf("nothing decoded\n");
  return ok ? 0 : 1;
}

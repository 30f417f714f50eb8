/*
 * Converts packed 32-bit RGB rows to I420 and wraps that conversion in a GStreamer video filter.
 * Rows are taken in pairs because one chroma row covers two luma rows; with SSE2 the vector code
 * handles blocks of sixteen columns, and the portable code finishes whatever columns are left.
 * Both paths must give identical bytes, so a change to a coefficient or to the rounding belongs in
 * both. In the element, caps negotiation stores the byte layout of the input format in the
 * instance, and each frame is then converted with that stored layout.
 */
#include "rgb_to_i420.h"

#include <algorithm>
#include <mutex>
#include <tuple>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace recorder {

// The format name lists the bytes in memory order: BGRx has blue at 0, green at 1 and red at 2.
// The fourth byte, alpha or padding, is ignored, so the two variants of a pair share one layout.
std::optional<PackedRgbLayout> packedRgbLayout(GstVideoFormat format) {
  switch (format) {
    case GST_VIDEO_FORMAT_BGRx:
    case GST_VIDEO_FORMAT_BGRA: return PackedRgbLayout{2, 1, 0};
    case GST_VIDEO_FORMAT_RGBx:
    case GST_VIDEO_FORMAT_RGBA: return PackedRgbLayout{0, 1, 2};
    case GST_VIDEO_FORMAT_xRGB:
    case GST_VIDEO_FORMAT_ARGB: return PackedRgbLayout{1, 2, 3};
    case GST_VIDEO_FORMAT_xBGR:
    case GST_VIDEO_FORMAT_ABGR: return PackedRgbLayout{3, 2, 1};
    default: return std::nullopt;
  }
}

namespace {

// BT.709 in limited range with 8-bit coefficients; the chroma rows sum to 0
// so that every grey has neutral chroma. The vector path computes exactly
// these sums in 16 bits.
constexpr int luma(int r, int g, int b) { return ((47 * r + 157 * g + 16 * b + 128) >> 8) + 16; }
// For pure blue, 112 * 255 + 128 = 28,688, shifted to 112, plus 128 gives 240. Negative sums need
// a shift that rounds down: yellow (255, 255, 0) gives -28,432 >> 8 = -112, so 16.
constexpr int blueDifference(int r, int g, int b) { return ((-26 * r - 86 * g + 112 * b + 128) >> 8) + 128; }
constexpr int redDifference(int r, int g, int b) { return ((112 * r - 102 * g - 10 * b + 128) >> 8) + 128; }

// Checked at compile time: a changed coefficient that moves black, white, grey or the blue and red
// extremes stops the build.
static_assert(luma(255, 255, 255) == 235 && luma(0, 0, 0) == 16);
static_assert(blueDifference(128, 128, 128) == 128 && redDifference(128, 128, 128) == 128);
static_assert(blueDifference(0, 0, 255) == 240 && redDifference(255, 0, 0) == 240);

// One pair of rows from column `from` (even) to the end; row1 is row0 again
// for the last row of an odd height, and its luma is then not written.
struct RowPair {
  const std::uint8_t* row0;
  const std::uint8_t* row1;
  std::uint8_t* luma0;
  std::uint8_t* luma1;  // null when the pair has one row
  std::uint8_t* u;
  std::uint8_t* v;
};

// Does a whole row pair, or only the columns the vector path left. `from` has to be even, since
// the chroma sample of column x is stored at x / 2.
void portableColumns(const RowPair& p, int from, int width, PackedRgbLayout l) {
  auto lumaAt = [&](const std::uint8_t* px) {
    return static_cast<std::uint8_t>(luma(px[l.red], px[l.green], px[l.blue]));
  };
  for (int x = from; x < width; x += 2) {
    // In the last column of an odd width, next equals x. Both pixels of the row are then the same
    // one, which keeps the four-sample mean valid without reading past the row.
    const int next = std::min(x + 1, width - 1);
    const std::uint8_t* a = p.row0 + 4 * x;
    const std::uint8_t* b = p.row0 + 4 * next;
    const std::uint8_t* c = p.row1 + 4 * x;
    const std::uint8_t* d = p.row1 + 4 * next;
    p.luma0[x] = lumaAt(a);
    if (next != x) p.luma0[next] = lumaAt(b);
    if (p.luma1) {
      p.luma1[x] = lumaAt(c);
      if (next != x) p.luma1[next] = lumaAt(d);
    }
    // The + 2 rounds to nearest: samples 10, 10, 11, 11 sum to 42, and 44 >> 2 gives 11.
    auto average = [&](int offset) { return (a[offset] + b[offset] + c[offset] + d[offset] + 2) >> 2; };
    const int r = average(l.red), g = average(l.green), bl = average(l.blue);
    p.u[x / 2] = static_cast<std::uint8_t>(blueDifference(r, g, bl));
    p.v[x / 2] = static_cast<std::uint8_t>(redDifference(r, g, bl));
  }
}

#if defined(__SSE2__)

// Sixteen pixels as three channels of two 8 x 16-bit halves.
struct Channels16 {
  // Index 0 holds pixels 0 to 7 and index 1 pixels 8 to 15, in column order.
  __m128i red[2], green[2], blue[2];
};

class VectorConverter {
 public:
  // Byte offset k becomes a right shift of 8 * k bits, because a pixel loaded as a little-endian
  // 32-bit lane has its first byte lowest. The counts are kept in registers, as _mm_srl_epi32
  // takes them from there.
  explicit VectorConverter(PackedRgbLayout l)
      : redShift_(_mm_cvtsi32_si128(8 * l.red)),
        greenShift_(_mm_cvtsi32_si128(8 * l.green)),
        blueShift_(_mm_cvtsi32_si128(8 * l.blue)) {}

  // Columns [0, 16k) of the pair; returns where it stopped.
  int columns(const RowPair& p, int width) const {
    int x = 0;
    // Only full blocks are loaded, so no read or write passes the row's end. With width 35 it
    // stops at 32 and the portable loop does columns 32 to 34; the result is a multiple of 16,
    // hence even.
    for (; x + 16 <= width; x += 16) {
      const Channels16 top = load(p.row0 + 4 * x);
      const Channels16 bottom = load(p.row1 + 4 * x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p.luma0 + x), luma16(top));
      if (p.luma1) _mm_storeu_si128(reinterpret_cast<__m128i*>(p.luma1 + x), luma16(bottom));
      const __m128i r = average(top.red, bottom.red);
      const __m128i g = average(top.green, bottom.green);
      const __m128i b = average(top.blue, bottom.blue);
      // Each partial sum stays within 16 signed bits (|sum| <= 28,688).
      const __m128i u = _mm_add_epi16(_mm_mullo_epi16(r, constant(-26)), _mm_mullo_epi16(g, constant(-86)));
      const __m128i v = _mm_add_epi16(_mm_mullo_epi16(r, constant(112)), _mm_mullo_epi16(g, constant(-102)));
      storeChroma(p.u + x / 2, _mm_add_epi16(u, _mm_add_epi16(_mm_mullo_epi16(b, constant(112)), constant(128))));
      storeChroma(p.v + x / 2, _mm_add_epi16(v, _mm_add_epi16(_mm_mullo_epi16(b, constant(-10)), constant(128))));
    }
    return x;
  }

 private:
  static __m128i constant(short value) { return _mm_set1_epi16(value); }

  // The mask drops the bytes above the wanted one, leaving 0 to 255 in each 32-bit lane.
  static __m128i channel(__m128i pixels, __m128i shift) {
    return _mm_and_si128(_mm_srl_epi32(pixels, shift), _mm_set1_epi32(0xff));
  }

  Channels16 load(const std::uint8_t* at) const {
    __m128i px[4];
    for (int i = 0; i < 4; ++i) px[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
    Channels16 c;
    for (int half = 0; half < 2; ++half) {
      // The signed saturating pack narrows 32 to 16 bits without changing a value, since none
      // exceeds 255.
      c.red[half] = _mm_packs_epi32(channel(px[2 * half], redShift_), channel(px[2 * half + 1], redShift_));
      c.green[half] = _mm_packs_epi32(channel(px[2 * half], greenShift_), channel(px[2 * half + 1], greenShift_));
      c.blue[half] = _mm_packs_epi32(channel(px[2 * half], blueShift_), channel(px[2 * half + 1], blueShift_));
    }
    return c;
  }

  // The sum reaches 56,228: it wraps as a signed value but is right unsigned.
  static __m128i luma8(__m128i r, __m128i g, __m128i b) {
    // 157 * 255 = 40,035 is beyond the signed range, but mullo keeps the low 16 bits, which are
    // the same for signed and unsigned. The logical shift in the return then reads the sum as
    // unsigned; an arithmetic one would spoil bright pixels.
    const __m128i rg = _mm_add_epi16(_mm_mullo_epi16(r, constant(47)), _mm_mullo_epi16(g, constant(157)));
    const __m128i sum = _mm_add_epi16(rg, _mm_add_epi16(_mm_mullo_epi16(b, constant(16)), constant(128)));
    return _mm_srli_epi16(sum, 8);
  }

  static __m128i luma16(const Channels16& c) {
    const __m128i packed = _mm_packus_epi16(luma8(c.red[0], c.green[0], c.blue[0]),
                                            luma8(c.red[1], c.green[1], c.blue[1]));
    // The offset is added after packing: the largest byte is 219, so 219 + 16 = 235 cannot wrap.
    return _mm_add_epi8(packed, _mm_set1_epi8(16));
  }

  // The rounded mean of each 2 x 2 block: eight values from sixteen columns.
  static __m128i average(const __m128i top[2], const __m128i bottom[2]) {
    // Adding the rows gives at most 510 per column. Multiplying by ones and adding neighbours
    // gives sums of two columns, at most 1,020, which fit the 16-bit pack.
    const __m128i ones = constant(1);
    const __m128i sums = _mm_packs_epi32(_mm_madd_epi16(_mm_add_epi16(top[0], bottom[0]), ones),
                                         _mm_madd_epi16(_mm_add_epi16(top[1], bottom[1]), ones));
    return _mm_srli_epi16(_mm_add_epi16(sums, constant(2)), 2);
  }

  static void storeChroma(std::uint8_t* to, __m128i sum) {
    // An arithmetic shift here, unlike for luma, because chroma sums can be negative. Only the low
    // eight bytes are stored, one for each pair of columns.
    const __m128i value = _mm_add_epi16(_mm_srai_epi16(sum, 8), constant(128));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), _mm_packus_epi16(value, _mm_setzero_si128()));
  }

  __m128i redShift_, greenShift_, blueShift_;
};

#endif

// vectorColumns does the leading columns of a pair and returns the even column where
// portableColumns must continue; returning 0 leaves the whole row to the portable code.
template <typename Columns>
void convertRows(const std::uint8_t* rgb, int rgbStride, int width, int height, PackedRgbLayout layout,
                 const I420Planes& out, Columns vectorColumns) {
  for (int row = 0; row < height; row += 2) {
    // A height of 5 gives pairs at rows 0, 2 and 4; row 4 stands alone and fills chroma row 2.
    const bool two = row + 1 < height;
    RowPair p;
    // Widened before multiplying, so that the offset of a low row in a large image does not
    // overflow int.
    p.row0 = rgb + static_cast<std::ptrdiff_t>(row) * rgbStride;
    p.row1 = two ? p.row0 + rgbStride : p.row0;
    p.luma0 = out.y + static_cast<std::ptrdiff_t>(row) * out.yStride;
    p.luma1 = two ? p.luma0 + out.yStride : nullptr;
    p.u = out.u + static_cast<std::ptrdiff_t>(row / 2) * out.uStride;
    p.v = out.v + static_cast<std::ptrdiff_t>(row / 2) * out.vStride;
    portableColumns(p, vectorColumns(p, width), width, layout);
  }
}

}  // namespace

void convertRgbToI420Portable(const std::uint8_t* rgb, int rgbStride, int width, int height,
                              PackedRgbLayout layout, const I420Planes& out) {
  convertRows(rgb, rgbStride, width, height, layout, out, [](const RowPair&, int) { return 0; });
}

void convertRgbToI420(const std::uint8_t* rgb, int rgbStride, int width, int height, PackedRgbLayout layout,
                      const I420Planes& out) {
#if defined(__SSE2__)
  const VectorConverter vector(layout);
  convertRows(rgb, rgbStride, width, height, layout, out,
              [&](const RowPair& p, int w) { return vector.columns(p, w); });
#else
  convertRgbToI420Portable(rgb, rgbStride, width, height, layout, out);
#endif
}

}  // namespace recorder

// The element: a video filter from the 32-bit RGB formats to I420 with the
// same size and rate. Its output says BT.709, which is what it writes.

struct OstrafenRgbToI420 {
  // The parent must stay the first member: GObject treats a pointer to the instance as a pointer
  // to its parent, and the casts in setInfo and transformFrame rely on it.
  GstVideoFilter parent;
  recorder::PackedRgbLayout layout;
};

struct OstrafenRgbToI420Class {
  GstVideoFilterClass parent_class;
};

GType ostrafen_rgb_to_i420_get_type();
G_DEFINE_TYPE(OstrafenRgbToI420, ostrafen_rgb_to_i420, GST_TYPE_VIDEO_FILTER)

namespace {

const char kInputCaps[] = GST_VIDEO_CAPS_MAKE("{ BGRx, BGRA, RGBx, RGBA, xRGB, ARGB, xBGR, ABGR }");
const char kOutputCaps[] = GST_VIDEO_CAPS_MAKE("I420") ", colorimetry = (string) bt709";

// Same size, rate and aspect; the format and colour fields are the other
// side's template.
GstCaps* transformCaps(GstBaseTransform* transform, GstPadDirection direction, GstCaps* caps, GstCaps* filter) {
  // Works on copies because the structures inside caps belong to the caps. Merging takes over each
  // copy and drops structures already covered by an earlier one.
  GstCaps* loose = gst_caps_new_empty();
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    GstStructure* s = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_remove_fields(s, "format", "colorimetry", "chroma-site", nullptr);
    loose = gst_caps_merge_structure(loose, s);
  }
  GstPad* other = direction == GST_PAD_SINK ? transform->srcpad : transform->sinkpad;
  GstCaps* otherTemplate = gst_pad_get_pad_template_caps(other);
  GstCaps* result = gst_caps_intersect(loose, otherTemplate);
  gst_caps_unref(otherTemplate);
  gst_caps_unref(loose);
  if (filter) {
    // Intersecting with filter first keeps the peer's order of preference.
    GstCaps* filtered = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(result);
    result = filtered;
  }
  return result;
}

// Runs when caps are agreed, before frames arrive. Returning FALSE refuses the caps, so
// transformFrame can count on equal sizes, I420 output and a layout that fits the input.
gboolean setInfo(GstVideoFilter* filter, GstCaps*, GstVideoInfo* in, GstCaps*, GstVideoInfo* out) {
  const auto layout = recorder::packedRgbLayout(GST_VIDEO_INFO_FORMAT(in));
  if (!layout || GST_VIDEO_INFO_FORMAT(out) != GST_VIDEO_FORMAT_I420 ||
      GST_VIDEO_INFO_WIDTH(in) != GST_VIDEO_INFO_WIDTH(out) || GST_VIDEO_INFO_HEIGHT(in) != GST_VIDEO_INFO_HEIGHT(out))
    return FALSE;
  reinterpret_cast<OstrafenRgbToI420*>(filter)->layout = *layout;
  return TRUE;
}

GstFlowReturn transformFrame(GstVideoFilter* filter, GstVideoFrame* in, GstVideoFrame* out) {
  const recorder::I420Planes planes{
      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 0)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 0),
      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 1)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 1),
      static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(out, 2)), GST_VIDEO_FRAME_PLANE_STRIDE(out, 2)};
  recorder::convertRgbToI420(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(in, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(in, 0), GST_VIDEO_FRAME_WIDTH(in),
                             GST_VIDEO_FRAME_HEIGHT(in), reinterpret_cast<OstrafenRgbToI420*>(filter)->layout,
                             planes);
  return GST_FLOW_OK;
}

}  // namespace

static void ostrafen_rgb_to_i420_class_init(OstrafenRgbToI420Class* klass) {
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  // Tuple deduction turns the arrays into pointers, giving both entries one type as the braced
  // list requires. The base transform looks up its pad templates by the names "sink" and "src".
  for (auto [name, direction, text] : {std::tuple{"sink", GST_PAD_SINK, kInputCaps},
                                       std::tuple{"src", GST_PAD_SRC, kOutputCaps}}) {
    GstCaps* caps = gst_caps_from_string(text);
    gst_element_class_add_pad_template(element, gst_pad_template_new(name, direction, GST_PAD_ALWAYS, caps));
    // The template holds its own reference to the caps, so the one from parsing is released here.
    gst_caps_unref(caps);
  }
  gst_element_class_set_static_metadata(element, "RGB to I420", "Filter/Converter/Video",
                                        "Converts captured 32-bit RGB to BT.709 I420", "Ostrafen");
  GST_BASE_TRANSFORM_CLASS(klass)->transform_caps = transformCaps;
  GST_BASE_TRANSFORM_CLASS(klass)->passthrough_on_same_caps = FALSE;
  GST_VIDEO_FILTER_CLASS(klass)->set_info = setInfo;
  GST_VIDEO_FILTER_CLASS(klass)->transform_frame = transformFrame;
}

// Required by G_DEFINE_TYPE. Nothing to set: GObject zero-fills the instance and setInfo writes
// the layout.
static void ostrafen_rgb_to_i420_init(OstrafenRgbToI420*) {}

namespace recorder {

void registerRgbToI420Element() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A null plugin makes this a registration private to the process. Rank none keeps automatic
    // element selection from picking it; pipelines have to name it.
    gst_element_register(nullptr, kRgbToI420Element, GST_RANK_NONE, ostrafen_rgb_to_i420_get_type());
  });
}

}  // namespace recorder

/*
 * Turns CRTCs, monitors and screen sizes into JSON and back. Each writer and its reader must agree
 * on the keys, so a field added to one belongs in the other too. Reading is strict: a number
 * outside its X field's range throws std::out_of_range instead of being cut down, so no half-read
 * value is returned.
 */
#include "KestrunePlatform/Display/X11LayoutRecord.hpp"

namespace kestrune::x11 {

Json toJson(const Crtc& crtc) {
    // The matrix is written row by row as raw 16.16 integers, so nothing is rounded; 65536 stands
    // for 1.0.
    const auto& t = crtc.transform;
    return Json{{"crtc", crtc.crtc},
                {"x", crtc.x},
                {"y", crtc.y},
                {"width", crtc.width},
                {"height", crtc.height},
                {"mode", crtc.mode},
                {"rotation", crtc.rotation},
                {"outputs", crtc.outputs},
                {"transform", std::vector<int32_t>{t.matrix11, t.matrix12, t.matrix13, t.matrix21, t.matrix22,
                                                   t.matrix23, t.matrix31, t.matrix32, t.matrix33}},
                {"filter", crtc.filter}};
}
Crtc crtcFrom(const Json& j) {
    Crtc crtc;
    crtc.crtc = number<uint32_t>(j, "crtc");
    // Positions are signed: -1920 is accepted here, while a width of -1 throws.
    crtc.x = number<int16_t>(j, "x");
    crtc.y = number<int16_t>(j, "y");
    crtc.width = number<uint16_t>(j, "width");
    crtc.height = number<uint16_t>(j, "height");
    crtc.mode = number<uint32_t>(j, "mode");
    crtc.rotation = number<uint16_t>(j, "rotation");
    crtc.outputs = numbers<uint32_t>(j, "outputs");
    auto m = numbers<int32_t>(j, "transform");
    // Must come before the indexing below, which reads exactly nine elements.
    if (m.size() != 9) throw std::out_of_range("record field transform is not a 3x3 matrix");
    crtc.transform = xcb_render_transform_t{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    // Keeps at most 64 bytes of the filter name; a longer one is shortened, not refused.
    crtc.filter = json::requireString(j, "filter").substr(0, 64);
    return crtc;
}
Json toJson(const Monitor& m) {
    return Json{{"name", m.name},
                {"primary", m.primary},
                {"automatic", m.automatic},
                {"x", m.x},
                {"y", m.y},
                {"width", m.width},
                {"height", m.height},
                {"mmWidth", m.mmWidth},
                {"mmHeight", m.mmHeight},
                {"outputs", m.outputs}};
}
Monitor monitorFrom(const Json& j) {
    Monitor m;
    m.name = number<uint32_t>(j, "name");
    m.primary = json::requireBool(j, "primary");
    m.automatic = json::requireBool(j, "automatic");
    m.x = number<int16_t>(j, "x");
    m.y = number<int16_t>(j, "y");
    m.width = number<uint16_t>(j, "width");
    m.height = number<uint16_t>(j, "height");
    m.mmWidth = number<uint32_t>(j, "mmWidth");
    m.mmHeight = number<uint32_t>(j, "mmHeight");
    m.outputs = numbers<uint32_t>(j, "outputs");
    return m;
}
Json toJson(const ScreenSize& size) {
    return Json{{"width", size.width}, {"height", size.height}, {"mmWidth", size.mmWidth}, {"mmHeight", size.mmHeight}};
}
// A width of 70000 throws, as the field holds at most 65535; the millimetre fields take 32 bits.
ScreenSize screenFrom(const Json& j) {
    return ScreenSize{number<uint16_t>(j, "width"), number<uint16_t>(j, "height"), number<uint32_t>(j, "mmWidth"),
                      number<uint32_t>(j, "mmHeight")};
}

} // namespace kestrune::x11

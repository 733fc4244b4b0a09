// SPDX-License-Identifier: GPL-3.0-or-later
// Applying parsed opcode lists (see opcode_corrections.h for where each list
// goes). Positions follow one chain: a pixel of the developed image, back
// through the orientation to the stored image, then through the scale of
// any earlier warp of the list to the list's own coordinates, where the
// opcodes' formulas hold. Pixel centres lie at half-integers there (the
// image spans 0..width); the resampler takes integer centres.
#include "lens/opcode_corrections.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "lens/resample.h"
#include "base/parallel_rows.h"

namespace rawkiln {

namespace {

struct Point {
    double x, y;
};

// The developed image and how its pixels relate to the list's coordinates.
struct Frame {
    int width = 0, height = 0;        // developed (oriented) image
    int storedWidth = 0, storedHeight = 0;
    int bits = 0;
    // list position = offset + scale * stored position
    double scale = 1.0;
    Point offset{0.0, 0.0};

    Point toStored(Point o) const
    {
        Point s = (bits & 4) ? Point{o.y, o.x} : o;
        if (bits & 2) {
            s.y = storedHeight - s.y;
        }
        if (bits & 1) {
            s.x = storedWidth - s.x;
        }
        return s;
    }
    Point toOriented(Point s) const
    {
        if (bits & 1) {
            s.x = storedWidth - s.x;
        }
        if (bits & 2) {
            s.y = storedHeight - s.y;
        }
        return (bits & 4) ? Point{s.y, s.x} : s;
    }
    Point toList(Point stored) const
    {
        return {offset.x + scale * stored.x, offset.y + scale * stored.y};
    }
    Point fromList(Point list) const
    {
        return {(list.x - offset.x) / scale, (list.y - offset.y) / scale};
    }
    // The list position of developed pixel (col, row).
    Point listPosition(int col, int row) const { return toList(toStored({col + 0.5, row + 0.5})); }
};

// The centre of a radial opcode in list coordinates, and the distance from
// it to the farthest corner of the image (the unit of its radius).
struct Radial {
    Point centre;
    double unit;
};

Radial radialOf(const Frame& f, double cx, double cy)
{
    Radial r{{cx * f.storedWidth, cy * f.storedHeight}, 0.0};
    for (Point corner : {Point{0, 0}, Point{double(f.storedWidth), 0},
                         Point{0, double(f.storedHeight)},
                         Point{double(f.storedWidth), double(f.storedHeight)}}) {
        r.unit = std::max(r.unit, std::hypot(corner.x - r.centre.x, corner.y - r.centre.y));
    }
    return r;
}

Point warpPoint(const WarpRectilinear::Plane& k, const Radial& r, Point q)
{
    const double dx = (q.x - r.centre.x) / r.unit;
    const double dy = (q.y - r.centre.y) / r.unit;
    const double r2 = dx * dx + dy * dy;
    const double f = k.kr[0] + r2 * (k.kr[1] + r2 * (k.kr[2] + r2 * k.kr[3]));
    const double tx = k.kt[0] * 2.0 * dx * dy + k.kt[1] * (r2 + 2.0 * dx * dx);
    const double ty = k.kt[1] * 2.0 * dx * dy + k.kt[0] * (r2 + 2.0 * dy * dy);
    return {r.centre.x + r.unit * (f * dx + tx), r.centre.y + r.unit * (f * dy + ty)};
}

// The planes used for R, G and B.
void warpPlanes(const WarpRectilinear& w, const WarpRectilinear::Plane* out[3])
{
    for (int c = 0; c < 3; ++c) {
        out[c] = &w.planes[w.planes.size() >= 3 ? std::size_t(c) : 0];
    }
}

// Where the stored position `s` of the result takes its colour from, in
// stored positions of the image before the warp, for a result frame `after`
// and the frame `before` the warp.
Point warpSource(const WarpRectilinear::Plane& k, const Radial& r, const Frame& before,
                 const Frame& after, Point s)
{
    return before.fromList(warpPoint(k, r, after.toList(s)));
}

Frame scaledAbout(const Frame& f, Point centre, double s)
{
    Frame out = f;
    out.scale = s * f.scale;
    out.offset = {centre.x * (1.0 - s) + s * f.offset.x, centre.y * (1.0 - s) + s * f.offset.y};
    return out;
}

// True when every border pixel of the result comes from inside the image.
bool bordersInside(const WarpRectilinear& w, const Radial& r, const Frame& before,
                   const Frame& after)
{
    const WarpRectilinear::Plane* planes[3];
    warpPlanes(w, planes);
    const double W = before.storedWidth, H = before.storedHeight;
    auto inside = [&](Point s) {
        for (const WarpRectilinear::Plane* k : planes) {
            const Point p = warpSource(*k, r, before, after, s);
            if (!(p.x >= 0.5 && p.x <= W - 0.5 && p.y >= 0.5 && p.y <= H - 0.5)) {
                return false;
            }
        }
        return true;
    };
    const int stepsX = std::min(2048, before.storedWidth);
    const int stepsY = std::min(2048, before.storedHeight);
    for (int i = 0; i <= stepsX; ++i) {
        const double x = 0.5 + (W - 1.0) * i / stepsX;
        if (!inside({x, 0.5}) || !inside({x, H - 0.5})) {
            return false;
        }
    }
    for (int i = 0; i <= stepsY; ++i) {
        const double y = 0.5 + (H - 1.0) * i / stepsY;
        if (!inside({0.5, y}) || !inside({W - 0.5, y})) {
            return false;
        }
    }
    return true;
}

// Smallest scale accepted: a warp that needs more zoom than this is not
// a lens correction.
constexpr double kMinWarpScale = 0.5;

// Rows between which warp positions are interpolated linearly: the warp is
// a low-order polynomial of the radius, smooth over the frame, so the
// error falls with the square of the image size; every 8th row on a 4000-row
// image, every row below 1000 rows.
int warpRowStep(int rows)
{
    return std::clamp(rows / 500, 1, 8);
}

bool applyWarp(const WarpRectilinear& w, Frame& frame, const FloatImage& image)
{
    if (w.planes.size() == 2) {
        return false;  // two planes do not describe an RGB image
    }
    const Radial r = radialOf(frame, w.centreX, w.centreY);
    if (!(r.unit > 0.0)) {
        return false;
    }
    double s = 1.0;
    if (!bordersInside(w, r, frame, frame)) {
        double lo = kMinWarpScale, hi = 1.0;
        if (!bordersInside(w, r, frame, scaledAbout(frame, r.centre, lo))) {
            return false;
        }
        for (int i = 0; i < 40; ++i) {
            const double mid = 0.5 * (lo + hi);
            (bordersInside(w, r, frame, scaledAbout(frame, r.centre, mid)) ? lo : hi) = mid;
        }
        s = lo;
    }
    const Frame before = frame;
    const Frame after = scaledAbout(frame, r.centre, s);
    const WarpRectilinear::Plane* planes[3];
    warpPlanes(w, planes);
    const bool ok = resampleImage(image, [&](int row, int x0, int count, float* xy) {
        for (int i = 0; i < count; ++i) {
            const Point s0 = after.toStored({x0 + i + 0.5, row + 0.5});
            for (int c = 0; c < 3; ++c) {
                const Point src = before.toOriented(warpSource(*planes[c], r, before, after, s0));
                xy[6 * i + 2 * c] = float(src.x - 0.5);
                xy[6 * i + 2 * c + 1] = float(src.y - 0.5);
            }
        }
    }, warpRowStep(image.height));
    if (ok) {
        frame = after;
    }
    return ok;
}

bool applyVignette(const FixVignetteRadial& v, const Frame& frame, const FloatImage& image)
{
    const Radial r = radialOf(frame, v.centreX, v.centreY);
    if (!(r.unit > 0.0)) {
        return false;
    }
    const double inv2 = 1.0 / (r.unit * r.unit);
    parallelRows(image.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            float* px = image.rgba + 4 * std::size_t(row) * std::size_t(image.width);
            for (int col = 0; col < image.width; ++col, px += 4) {
                const Point q = frame.listPosition(col, row);
                const double dx = q.x - r.centre.x, dy = q.y - r.centre.y;
                const double r2 = (dx * dx + dy * dy) * inv2;
                const double g =
                    1.0 + r2 * (v.k[0] + r2 * (v.k[1] + r2 * (v.k[2] + r2 * (v.k[3] + r2 * v.k[4]))));
                const float gain = float(g);
                px[0] *= gain;
                px[1] *= gain;
                px[2] *= gain;
            }
        }
    });
    return true;
}

// A gain map as it acts on the developed image: which of R, G, B it gains
// and which of its planes it uses for each.
struct PlacedMap {
    const GainMap* map;
    bool channel[3];
    std::uint32_t mapPlane[3];
};

bool placeMap(const GainMap& g, const OpcodeImageInfo& info, PlacedMap& out)
{
    out = PlacedMap{&g, {false, false, false}, {0, 0, 0}};
    const bool everyPixel = g.rowPitch == 1 && g.colPitch == 1;
    if (info.mosaic) {
        if (g.plane != 0) {
            return false;  // a mosaic has one plane
        }
        if (everyPixel) {
            out.channel[0] = out.channel[1] = out.channel[2] = true;
            return true;
        }
        if (g.rowPitch % 2 != 0 || g.colPitch % 2 != 0) {
            return false;
        }
        const int colour = info.cfa[g.top % 2][g.left % 2];
        if (colour < 0 || colour > 2) {
            return false;
        }
        out.channel[colour] = true;
        return true;
    }
    if (!everyPixel) {
        return false;
    }
    bool any = false;
    for (std::uint32_t c = 0; c < 3; ++c) {
        if (c >= g.plane && c < g.plane + g.planes) {
            out.channel[c] = true;
            out.mapPlane[c] = std::min(c - g.plane, g.mapPlanes - 1);
            any = true;
        }
    }
    return any;
}

// Bilinear gain of the map at a list position (relative to the whole
// image), the map's edge values held beyond its points.
float mapGain(const GainMap& g, std::uint32_t plane, Point q, double W, double H)
{
    auto index = [](double rel, double origin, double spacing, std::uint32_t points,
                    std::uint32_t& i0, double& t) {
        double f = points > 1 ? (rel - origin) / spacing : 0.0;
        f = std::clamp(f, 0.0, double(points - 1));
        i0 = std::min(points - 1, static_cast<std::uint32_t>(f));
        t = f - i0;
        if (i0 + 1 >= points) {
            t = 0.0;
        }
    };
    std::uint32_t r0, c0;
    double tr, tc;
    index(q.y / H, g.originV, g.spacingV, g.pointsV, r0, tr);
    index(q.x / W, g.originH, g.spacingH, g.pointsH, c0, tc);
    const std::uint32_t r1 = std::min(r0 + 1, g.pointsV - 1);
    const std::uint32_t c1 = std::min(c0 + 1, g.pointsH - 1);
    const double top = g.at(r0, c0, plane) * (1.0 - tc) + g.at(r0, c1, plane) * tc;
    const double bottom = g.at(r1, c0, plane) * (1.0 - tc) + g.at(r1, c1, plane) * tc;
    return float(top * (1.0 - tr) + bottom * tr);
}

void applyGainMaps(const std::vector<PlacedMap>& maps, const Frame& frame, const FloatImage& image)
{
    const double W = frame.storedWidth, H = frame.storedHeight;
    parallelRows(image.height, [&](int begin, int end) {
        for (int row = begin; row < end; ++row) {
            float* px = image.rgba + 4 * std::size_t(row) * std::size_t(image.width);
            for (int col = 0; col < image.width; ++col, px += 4) {
                const Point q = frame.listPosition(col, row);
                for (int c = 0; c < 3; ++c) {
                    float sum = 0.0f;
                    int n = 0;
                    for (const PlacedMap& m : maps) {
                        const GainMap& g = *m.map;
                        if (!m.channel[c] || q.y < g.top || q.y >= g.bottom || q.x < g.left ||
                            q.x >= g.right) {
                            continue;
                        }
                        sum += mapGain(g, m.mapPlane[c], q, W, H);
                        ++n;
                    }
                    if (n > 0) {
                        px[c] *= sum / float(n);
                    }
                }
            }
        }
    });
}

bool appliesToDeveloped(std::uint32_t id)
{
    return id == kOpWarpRectilinear || id == kOpFixVignetteRadial || id == kOpGainMap;
}

}  // namespace

bool opcodeListCorrectsLens(const OpcodeList& list, int listNumber)
{
    if (listNumber != 2 && listNumber != 3) {
        return false;
    }
    for (const Opcode& op : list.opcodes) {
        if (!appliesToDeveloped(op.id)) {
            continue;
        }
        const auto* w = std::get_if<WarpRectilinear>(&op.params);
        if (w == nullptr || w->planes.size() != 2) {
            return true;
        }
    }
    return false;
}

bool applyOpcodesToDeveloped(const OpcodeList& list, int listNumber, const FloatImage& image,
                             const OpcodeImageInfo& info, OpcodeApplyReport* report)
{
    OpcodeApplyReport counts;
    if (image.rgba == nullptr || image.width <= 0 || image.height <= 0 ||
        (listNumber != 2 && listNumber != 3)) {
        counts.skipped = int(list.opcodes.size());
        if (report != nullptr) {
            *report = counts;
        }
        return false;
    }
    Frame frame;
    frame.width = image.width;
    frame.height = image.height;
    frame.bits = info.orientationBits & 7;
    frame.storedWidth = (frame.bits & 4) ? image.height : image.width;
    frame.storedHeight = (frame.bits & 4) ? image.width : image.height;

    const std::vector<Opcode>& ops = list.opcodes;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const Opcode& op = ops[i];
        bool applied = false;
        if (const auto* w = std::get_if<WarpRectilinear>(&op.params)) {
            applied = applyWarp(*w, frame, image);
        } else if (const auto* v = std::get_if<FixVignetteRadial>(&op.params)) {
            applied = applyVignette(*v, frame, image);
        } else if (std::holds_alternative<GainMap>(op.params)) {
            // A run of gain maps acts together, so that maps for the two
            // green sites of a mosaic are averaged rather than both applied.
            std::vector<PlacedMap> maps;
            std::size_t j = i;
            for (; j < ops.size() && std::holds_alternative<GainMap>(ops[j].params); ++j) {
                PlacedMap placed;
                if (placeMap(std::get<GainMap>(ops[j].params), info, placed)) {
                    maps.push_back(placed);
                } else {
                    ++counts.skipped;
                }
            }
            if (!maps.empty()) {
                applyGainMaps(maps, frame, image);
                counts.applied += int(maps.size());
            }
            i = j - 1;
            continue;
        }
        ++(applied ? counts.applied : counts.skipped);
    }
    if (report != nullptr) {
        *report = counts;
    }
    return counts.applied > 0;
}

std::size_t fixBadPixelsOnMosaic(const OpcodeList& list, std::uint16_t* mosaic, int width,
                                 int height, std::size_t rowPixels)
{
    if (mosaic == nullptr || width <= 0 || height <= 0 || rowPixels < std::size_t(width)) {
        return 0;
    }
    std::size_t fixed = 0;
    for (const Opcode& op : list.opcodes) {
        const auto* f = std::get_if<FixBadPixelsConstant>(&op.params);
        if (f == nullptr || f->constant > 0xFFFF) {
            continue;
        }
        const std::uint16_t bad = static_cast<std::uint16_t>(f->constant);
        // Same-colour neighbours two pixels away exist for every Bayer
        // phase, so the phase is not needed to find them.
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint16_t& v = mosaic[std::size_t(y) * rowPixels + std::size_t(x)];
                if (v != bad) {
                    continue;
                }
                unsigned sum = 0, n = 0;
                const int nx[4] = {x - 2, x + 2, x, x};
                const int ny[4] = {y, y, y - 2, y + 2};
                for (int k = 0; k < 4; ++k) {
                    if (nx[k] < 0 || nx[k] >= width || ny[k] < 0 || ny[k] >= height) {
                        continue;
                    }
                    const std::uint16_t n2 =
                        mosaic[std::size_t(ny[k]) * rowPixels + std::size_t(nx[k])];
                    if (n2 != bad) {
                        sum += n2;
                        ++n;
                    }
                }
                if (n > 0) {
                    v = static_cast<std::uint16_t>((sum + n / 2) / n);
                    ++fixed;
                }
            }
        }
    }
    return fixed;
}

}  // namespace rawkiln

// SPDX-License-Identifier: GPL-3.0-or-later
// Camera constants: reading camconst.json, finding a camera in it and in
// LibRaw's camera list, choosing whose colour data a development uses, and
// the matrix maths LibRaw applies to an XYZ -> camera matrix.
//
// What is taken from the file, per entry of "camera_constants":
//   "make_model": a string or an array of strings;
//   "dcraw_matrix": exactly nine integers (otherwise dropped);
//   "ranges": {"white": ..., "black": ...}, each a number (all channels), an
//     array of three (R, G, B; G2 = G) or four (R, G, B, G2) numbers, or an
//     array of {"iso": number or array of numbers, "levels": number or array}
//     entries. Levels must be whole numbers in 0..131070 (a black above 65535
//     is the file's way of writing an absolute black of value - 65535).
// Ignored: "white_max", "aperture_scaling", "raw_crop", "masked_areas", the
// PDAF keys, and keys outside "ranges" (a few entries misplace "white" or
// spell "range"; the file's own reader ignores those too).
#include "camconst/camera_constants.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

namespace rawkiln {

namespace {

using nlohmann::json;

// The file is about 180 KB; anything far larger is not a camera constants file.
constexpr std::size_t kMaxFileBytes = 16u << 20;
// One bound serves white and black alike, so a black written as 65535 plus an absolute level still
// parses; a white above 65535 passes here too.
constexpr int kMaxLevel = 2 * 65535;

// Folds only the bytes 'A'..'Z', whatever the locale; any byte outside ASCII, such as part of a
// UTF-8 sequence, is kept unchanged.
std::string lowerAscii(std::string s)
{
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return s;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
    return lowerAscii(a) == lowerAscii(b);
}

// Accepts any JSON number whose value is whole and within lo..hi inclusive: 16383.0 gives 16383,
// while 16383.5, -1 or infinity give false and leave `out` as it was. The bounds keep the cast to
// int exact.
bool wholeNumber(const json& v, int lo, int hi, int& out)
{
    if (!v.is_number()) {
        return false;
    }
    const double d = v.get<double>();
    if (!std::isfinite(d) || d != std::floor(d) || d < lo || d > hi) {
        return false;
    }
    out = int(d);
    return true;
}

// A number, or an array of 1, 3 or 4 numbers, as levels for R, G, B, G2.
bool parseChannelLevels(const json& v, ChannelLevels& out)
{
    // A bare number is tried first; an array then goes element by element into `got`, so `out` is
    // written only when every element passed. Example: [512, 1024, 600] gives {512, 1024, 600,
    // 1024}.
    int x = 0;
    if (wholeNumber(v, 0, kMaxLevel, x)) {
        out = {x, x, x, x};
        return true;
    }
    if (!v.is_array() || (v.size() != 1 && v.size() != 3 && v.size() != 4)) {
        return false;
    }
    std::array<int, 4> got{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (!wholeNumber(v[i], 0, kMaxLevel, got[i])) {
            return false;
        }
    }
    if (v.size() == 1) {
        out = {got[0], got[0], got[0], got[0]};
    } else if (v.size() == 3) {
        out = {got[0], got[1], got[2], got[1]};
    } else {
        out = got;
    }
    return true;
}

// A plain value becomes one entry with no ISOs, which later matches any ISO. In the list form, one
// bad entry clears the whole table, so a range is kept whole or not at all and never half-parsed.
// An empty array fails both forms.
bool parseLevelTable(const json& v, LevelTable& out)
{
    out.entries.clear();
    IsoLevels single;
    if (parseChannelLevels(v, single.levels)) {
        out.entries.push_back(single);
        return true;
    }
    if (!v.is_array() || v.empty()) {
        return false;
    }
    for (const json& e : v) {
        if (!e.is_object() || !e.contains("levels")) {
            out.entries.clear();
            return false;
        }
        IsoLevels entry;
        if (!parseChannelLevels(e["levels"], entry.levels)) {
            out.entries.clear();
            return false;
        }
        if (e.contains("iso")) {
            const json& iso = e["iso"];
            // A single ISO is wrapped into a one-element array so the same loop reads both forms;
            // an entry with no "iso" keeps an empty list and matches any ISO.
            const json list = iso.is_array() ? iso : json::array({iso});
            for (const json& s : list) {
                int speed = 0;
                if (!wholeNumber(s, 1, 10000000, speed)) {
                    out.entries.clear();
                    return false;
                }
                entry.isos.push_back(speed);
            }
        }
        out.entries.push_back(entry);
    }
    return true;
}

// On failure `out` may already hold some parsed elements. An all-zero matrix counts as no matrix.
bool parseMatrix(const json& v, std::array<int, 9>& out)
{
    if (!v.is_array() || v.size() != 9) {
        return false;
    }
    for (std::size_t i = 0; i < 9; ++i) {
        if (!wholeNumber(v[i], -1000000, 1000000, out[i])) {
            return false;
        }
    }
    return std::any_of(out.begin(), out.end(), [](int x) { return x != 0; });
}

// Only a missing or empty make_model rejects an entry; names that are not non-empty strings are
// skipped one by one. A bad matrix or range drops just that field, and a bad range leaves its
// table empty.
bool parseEntry(const json& e, CameraConstant& cam)
{
    if (!e.is_object() || !e.contains("make_model")) {
        return false;
    }
    const json& mm = e["make_model"];
    const json names = mm.is_array() ? mm : json::array({mm});
    for (const json& n : names) {
        if (n.is_string() && !n.get<std::string>().empty()) {
            cam.names.push_back(n.get<std::string>());
        }
    }
    if (cam.names.empty()) {
        return false;
    }
    if (e.contains("dcraw_matrix")) {
        cam.hasMatrix = parseMatrix(e["dcraw_matrix"], cam.dcrawMatrix);
        if (!cam.hasMatrix) {
            // Clears whatever elements parseMatrix wrote before it failed.
            cam.dcrawMatrix = {};
        }
    }
    if (e.contains("ranges") && e["ranges"].is_object()) {
        const json& r = e["ranges"];
        if (r.contains("white")) {
            parseLevelTable(r["white"], cam.white);
        }
        if (r.contains("black")) {
            parseLevelTable(r["black"], cam.black);
        }
    }
    return true;
}

// Splits `s` on any of the separators, keeping non-empty trimmed parts.
std::vector<std::string> splitAlternatives(const std::string& s)
{
    // At each position the earliest of the three separators found ends the part. " / " is found at
    // its leading space, before the bare "/", so it wins. Example: "EOS 550D / Rebel T2i, Kiss X4"
    // gives "EOS 550D", "Rebel T2i" and "Kiss X4". A trailing separator leaves an empty part,
    // which is dropped; an empty string gives no parts.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t best = std::string::npos, sepLen = 0;
        for (const char* sep : {" / ", ", ", "/"}) {
            const std::size_t at = s.find(sep, start);
            if (at < best) {
                best = at;
                sepLen = std::char_traits<char>::length(sep);
            }
        }
        std::string part = s.substr(start, best == std::string::npos ? std::string::npos : best - start);
        while (!part.empty() && part.front() == ' ') part.erase(part.begin());
        while (!part.empty() && part.back() == ' ') part.pop_back();
        if (!part.empty()) {
            parts.push_back(part);
        }
        if (best == std::string::npos) {
            break;
        }
        start = best + sepLen;
    }
    return parts;
}

void addListModels(const std::string& make, const std::string& models, LibRawCameraList& list)
{
    const std::vector<std::string> alternatives = splitAlternatives(models);
    if (alternatives.empty()) {
        return;
    }
    // The family is the first word of the first alternative, or empty when that alternative is one
    // word; only a non-empty family is ever prefixed.
    const std::string& first = alternatives.front();
    const std::size_t space = first.find(' ');
    const std::string family = space == std::string::npos ? std::string() : first.substr(0, space);
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
        list.names.insert(lowerAscii(make + " " + alternatives[i]));
        // rfind with position 0 tests whether the alternative starts with the family. Example:
        // "Canon" with "EOS 550D / Rebel T2i" adds "canon eos 550d", "canon rebel t2i" and "canon
        // eos rebel t2i".
        if (i > 0 && !family.empty() && alternatives[i].rfind(family + " ", 0) != 0) {
            list.names.insert(lowerAscii(make + " " + family + " " + alternatives[i]));
        }
    }
}

}  // namespace

bool parseCameraConstants(const std::string& text, CameraConstants& out)
{
    // Resetting first is what leaves `out` empty on every false return.
    out = CameraConstants{};
    json doc;
    try {
        // The third argument keeps exceptions on, so a parse error reaches the catch below instead
        // of yielding a discarded value.
        doc = json::parse(text, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::exception&) {
        return false;
    }
    if (!doc.is_object() || !doc.contains("camera_constants") ||
        !doc["camera_constants"].is_array()) {
        return false;
    }
    for (const json& e : doc["camera_constants"]) {
        CameraConstant cam;
        if (!parseEntry(e, cam)) {
            continue;
        }
        out.cameras.push_back(std::move(cam));
        // Skipped entries take no index, so indices in byName always point into `cameras` as it is
        // built.
        const std::size_t index = out.cameras.size() - 1;
        for (const std::string& name : out.cameras.back().names) {
            // emplace keeps an existing key, so when two entries share a spelling the earlier one
            // is found.
            out.byName.emplace(lowerAscii(name), index);
        }
    }
    return true;
}

ConstantsLoadStatus loadCameraConstants(const std::string& path, CameraConstants& out)
{
    out = CameraConstants{};
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return ConstantsLoadStatus::Missing;
    }
    std::string text;
    char buffer[65536];
    // read() fails on the last, partial chunk, but gcount() still reports its bytes, so that chunk
    // is appended before the loop ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, std::size_t(in.gcount()));
        // Checked after each chunk, so at most 16 MiB plus one 64 KiB chunk is held before giving
        // up.
        if (text.size() > kMaxFileBytes) {
            return ConstantsLoadStatus::Unreadable;
        }
    }
    // Reaching end of file sets eof and fail but not bad, so only a real read error is reported
    // here.
    if (in.bad()) {
        return ConstantsLoadStatus::Unreadable;
    }
    return parseCameraConstants(text, out) ? ConstantsLoadStatus::Loaded
                                           : ConstantsLoadStatus::Malformed;
}

const CameraConstant* findCameraConstant(const CameraConstants& constants, const std::string& make,
                                         const std::string& model)
{
    // Without this, an empty model would look up the key "make ". The key joins make and model
    // with one space in lower case, so "Canon" with "EOS R5" finds a file spelling of "CANON EOS
    // R5".
    if (make.empty() || model.empty()) {
        return nullptr;
    }
    const auto it = constants.byName.find(lowerAscii(make + " " + model));
    return it == constants.byName.end() ? nullptr : &constants.cameras[it->second];
}

bool levelsAtIso(const LevelTable& table, double iso, ChannelLevels& out)
{
    if (table.entries.empty()) {
        return false;
    }
    const IsoLevels* best = &table.entries.front();
    // A NaN, infinite or non-positive ISO skips the search and keeps the first entry.
    if (iso > 0.0 && std::isfinite(iso)) {
        double bestDistance = INFINITY;
        for (const IsoLevels& e : table.entries) {
            // An entry without ISOs has distance 0 and so beats any ISO-specific entry that does
            // not match exactly. The strict < keeps the earlier entry on ties. Example: entries
            // {100, 200} and {800} at ISO 400 give distances 200 and 400, so the first entry is
            // taken.
            double distance = e.isos.empty() ? 0.0 : INFINITY;
            for (double s : e.isos) {
                distance = std::min(distance, std::fabs(s - iso));
            }
            if (distance < bestDistance) {
                bestDistance = distance;
                best = &e;
            }
        }
    }
    out = best->levels;
    return true;
}

const CameraConstants* systemCameraConstants()
{
    // Loaded on first use only, once per run; thread-safe by the rules of
    // function-local statics.
    static const CameraConstants* const loaded = []() -> const CameraConstants* {
        static CameraConstants constants;
        // A failed load is remembered as well: the file is not retried later in the run, and every
        // caller gets nullptr.
        if (loadCameraConstants(kCameraConstantsPath, constants) != ConstantsLoadStatus::Loaded) {
            return nullptr;
        }
        return &constants;
    }();
    return loaded;
}

LibRawCameraList makeLibRawCameraList(const std::vector<std::string>& entries)
{
    LibRawCameraList list;
    for (const std::string& entry : entries) {
        const std::size_t space = entry.find(' ');
        // An entry with no space has no model and adds nothing.
        if (space == std::string::npos) {
            continue;
        }
        std::string make = entry.substr(0, space);
        // The list writes a few makes differently from the identification.
        if (make == "PhaseOne") {
            make = "Phase One";
        }
        const std::string models = entry.substr(space + 1);
        // The whole models string is kept as one name even when it holds separators or a remark.
        list.names.insert(lowerAscii(make + " " + models));
        addListModels(make, models, list);
        // The first " (" cuts off everything after it. Example: "Sony ILCE-7M3 (A7 III)" adds
        // "sony ilce-7m3 (a7 iii)" and "sony ilce-7m3".
        const std::size_t remark = models.find(" (");
        if (remark != std::string::npos) {
            addListModels(make, models.substr(0, remark), list);
        }
    }
    return list;
}

bool libRawListContains(const LibRawCameraList& list, const std::string& make,
                        const std::string& model)
{
    if (make.empty() || model.empty()) {
        return false;
    }
    return list.names.count(lowerAscii(make + " " + model)) != 0;
}

const std::vector<MakeSpelling>& makeSpellings()
{
    // Only where the two differ beyond letter case (the file is matched
    // ignoring case: "FUJIFILM" is LibRaw's "Fujifilm").
    static const std::vector<MakeSpelling> table = {
        {"YI", "XIAOYI"},          // LibRaw folds XIAOYI into YI
        {"YI", "YI TECHNOLOGY"},
        {"LG", "LG mobile"},
        {"Pentax", "RICOH PENTAX"},  // Ricoh-era bodies: LibRaw says Pentax
    };
    return table;
}

std::vector<std::string> cameraConstantsMakes(const std::string& libRawMake)
{
    std::vector<std::string> makes;
    if (libRawMake.empty()) {
        return makes;
    }
    // LibRaw's own spelling is tried first. The table is searched ignoring case, so "yi" yields
    // "yi", "XIAOYI" and "YI TECHNOLOGY".
    makes.push_back(libRawMake);
    for (const MakeSpelling& s : makeSpellings()) {
        if (equalsIgnoreCase(libRawMake, s.libRaw)) {
            makes.push_back(s.constants);
        }
    }
    return makes;
}

CameraColourChoice chooseCameraColour(const CameraIdentification& id,
                                      const CameraConstants* constants)
{
    CameraColourChoice choice;
    // The order of these checks sets the precedence: the embedded DNG matrix, then LibRaw's exact
    // match, then the constants.
    if (id.dngEmbeddedMatrix) {
        choice.reason = ColourReason::DngEmbeddedMatrix;
        return choice;
    }
    if (id.inLibRawList && id.libRawHasMatrix) {
        choice.reason = ColourReason::LibRawExactMatch;
        return choice;
    }
    if (constants == nullptr) {
        choice.reason = ColourReason::NoConstantsFile;
        return choice;
    }
    // The search tries the normalised make before the file's make, and for each make spelling the
    // normalised model before the file's model. The first hit is kept and later lookups are
    // skipped.
    for (const std::string* make : {&id.make, &id.fileMake}) {
        for (const std::string& spelling : cameraConstantsMakes(*make)) {
            for (const std::string* model : {&id.model, &id.fileModel}) {
                if (choice.camera == nullptr) {
                    choice.camera = findCameraConstant(*constants, spelling, *model);
                }
            }
        }
    }
    // An entry found without a matrix stays in choice.camera, even though LibRaw's colour is kept.
    if (choice.camera == nullptr || !choice.camera->hasMatrix) {
        choice.reason = ColourReason::UnknownToConstants;
        return choice;
    }
    if (id.colors != 3) {
        choice.reason = ColourReason::NotThreeColour;
        return choice;
    }
    choice.source = ColourSource::CameraConstants;
    // Reaching here with libRawHasMatrix set means the camera missed LibRaw's exact list, since
    // the earlier check failed.
    choice.reason = id.libRawHasMatrix ? ColourReason::ConstantsNotInLibRawList
                                       : ColourReason::ConstantsNoLibRawMatrix;
    return choice;
}

CameraMatrices matricesFromCamXyz(const double camXyz[4][3], int colors)
{
    // sRGB (D65) -> XYZ, the values LibRaw uses.
    static constexpr double xyzRgb[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                            {0.2126729, 0.7151522, 0.0721750},
                                            {0.0193339, 0.1191920, 0.9503041}};
    CameraMatrices m;
    // Clamping keeps every loop inside the 4-row arrays; a colour count of 0 is treated as 1.
    colors = std::clamp(colors, 1, 4);
    double camRgb[4][3]{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            m.camXyz[i][j] = i < colors ? camXyz[i][j] : 0.0;
        }
    }
    for (int i = 0; i < colors; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                // camRgb = camXyz x xyzRgb, one row per camera colour.
                camRgb[i][j] += m.camXyz[i][k] * xyzRgb[k][j];
            }
        }
    }
    // Each row scaled so that camera white (1,1,1) maps to 1 in every channel.
    for (int i = 0; i < colors; ++i) {
        const double sum = camRgb[i][0] + camRgb[i][1] + camRgb[i][2];
        // A row summing to 0.00001 or less, including a negative sum, is zeroed and gets a
        // multiplier of 1.
        if (sum > 0.00001) {
            for (int j = 0; j < 3; ++j) {
                camRgb[i][j] /= sum;
            }
            m.preMul[i] = float(1.0 / sum);
        } else {
            for (int j = 0; j < 3; ++j) {
                camRgb[i][j] = 0.0;
            }
            m.preMul[i] = 1.0f;
        }
    }
    // Pseudo-inverse (A^T A)^-1 A^T by Gauss-Jordan on [A^T A | I].
    double work[3][6]{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 6; ++j) {
            work[i][j] = j == i + 3 ? 1.0 : 0.0;
        }
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < colors; ++k) {
                // Left half: A^T A, summed over the camera colours (3 x 3). Right half: the
                // identity that turns into its inverse.
                work[i][j] += camRgb[k][i] * camRgb[k][j];
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        const double pivot = work[i][i];
        // There are no row swaps: a diagonal of 0.00001 or less leaves its row unscaled, though
        // elimination still subtracts that row from the others.
        if (std::fabs(pivot) > 0.00001) {
            for (int j = 0; j < 6; ++j) {
                work[i][j] /= pivot;
            }
        }
        for (int k = 0; k < 3; ++k) {
            if (k == i) {
                continue;
            }
            const double factor = work[k][i];
            for (int j = 0; j < 6; ++j) {
                work[k][j] -= work[i][j] * factor;
            }
        }
    }
    double inverse[4][3]{};
    for (int i = 0; i < colors; ++i) {
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 3; ++k) {
                // Multiplies each camRgb row by the right half, giving a colors x 3 matrix that is
                // the pseudo-inverse transposed.
                inverse[i][j] += work[j][k + 3] * camRgb[i][k];
            }
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < colors; ++j) {
            // Transposed into 3 x colors; columns past `colors` stay zero.
            m.rgbCam[i][j] = float(inverse[j][i]);
        }
    }
    return m;
}

CameraMatrices matricesFromDcrawMatrix(const std::array<int, 9>& dcrawMatrix)
{
    double camXyz[4][3]{};
    for (int i = 0; i < 9; ++i) {
        // Row-major: elements 0..2 fill row 0, and so on; 6847 becomes 0.6847. Row 3 stays zero.
        camXyz[i / 3][i % 3] = dcrawMatrix[std::size_t(i)] / 10000.0;
    }
    return matricesFromCamXyz(camXyz, 3);
}

}  // namespace rawkiln

// The lensfun adapter: database loading (system folder only, the files of
// the makers a query names), camera and lens matching, and applying a
// profile through lfModifier to a float RGBA image.
//
// Loading the whole database takes about 100 ms, too slow for a probe, so
// each XML file is indexed by the makers it names (a quick scan of its
// text) and a query loads only the files naming one of its makers. Files are
// taken in name order so that matching is the same run after run.
#include "lens/lensfun_profile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#include <lensfun.h>
#include <sys/stat.h>

#include "lens/resample.h"
#include "base/parallel_rows.h"

#ifndef RAWKILN_LENSFUN_DB_DIR
#error "RAWKILN_LENSFUN_DB_DIR must name lensfun's installed database folder"
#endif

namespace rawkiln {

struct LensCorrection::Data {
    std::shared_ptr<const lfDatabase> database;  // owns `lens`
    const lfLens* lens = nullptr;
    float crop = 0;
    float focal = 0;
    float aperture = 0;
    int flags = 0;  // LF_MODIFY_* that the profile provides here
    LensCorrectionInfo info;
};

LensCorrection::LensCorrection(std::unique_ptr<Data> data) : data_(std::move(data)) {}
LensCorrection::~LensCorrection() = default;

namespace {

// Focus distance for vignetting, in metres; files rarely say, and the
// dependence is small.
constexpr float kFocusDistance = 1000.0f;
constexpr int kCorrections = LF_MODIFY_TCA | LF_MODIFY_VIGNETTING | LF_MODIFY_DISTORTION;
// The largest database file read (the biggest lensfun ships is under 1 MB).
constexpr off_t kLargestDatabaseFile = off_t(64) << 20;

// Words of maker names that say nothing about the maker.
const std::set<std::string>& genericWords()
{
    static const std::set<std::string> words = {
        "ag", "co", "company", "corp", "corporation", "camera", "cameras", "digital",
        "electric", "gmbh", "imaging", "inc", "industries", "industry", "international",
        "kk", "limited", "ltd", "optical", "optics", "photo", "the"};
    return words;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::string word;
    auto flush = [&] {
        if (word.size() >= 2 && genericWords().count(word) == 0) {
            out.push_back(word);
        }
        word.clear();
    };
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80) {
            word.push_back(char(std::tolower(c)));
        } else {
            flush();
        }
    }
    flush();
    return out;
}

struct DatabaseFile {
    std::string path;
    std::set<std::string> makerWords;
};

// The whole file in one read of its known size (a stream copy grows and
// clears its buffer several times over for a database file).
bool readFile(const std::string& path, std::string& out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    struct stat st {};
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              st.st_size <= kLargestDatabaseFile;
    if (ok) {
        out.resize(std::size_t(st.st_size));
        ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    }
    std::fclose(f);
    return ok;
}

// The database's XML files, in name order, each with the words of the
// makers it names (<maker> elements, every language).
// The database files (all, or only the compact-camera ones, which describe
// built-in lenses) with the maker names each holds.
std::vector<DatabaseFile> indexDatabase(bool compactsOnly)
{
    std::vector<DatabaseFile> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(RAWKILN_LENSFUN_DB_DIR, ec)) {
        if (entry.path().extension() == ".xml" && entry.is_regular_file(ec) &&
            (!compactsOnly || entry.path().filename().string().rfind("compact-", 0) == 0)) {
            files.push_back({entry.path().string(), {}});
        }
    }
    std::sort(files.begin(), files.end(),
              [](const DatabaseFile& a, const DatabaseFile& b) { return a.path < b.path; });
    for (DatabaseFile& f : files) {
        std::string text;
        if (!readFile(f.path, text)) {
            continue;
        }
        for (std::size_t at = text.find("<maker"); at != std::string::npos;
             at = text.find("<maker", at + 6)) {
            const std::size_t open = text.find('>', at);
            const std::size_t close = open == std::string::npos ? open : text.find('<', open);
            if (close == std::string::npos) {
                break;
            }
            for (std::string& w : words(text.substr(open + 1, close - open - 1))) {
                f.makerWords.insert(std::move(w));
            }
        }
    }
    return files;
}

std::mutex& cacheMutex()
{
    static std::mutex m;
    return m;
}

// The database holding the files that name any of `makers`; loaded once a
// process for each such set. Null when no file names them.
std::shared_ptr<const lfDatabase> databaseFor(const std::set<std::string>& makers,
                                              bool compactsOnly)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    // Each index is built once a process, and only when first needed.
    static std::unique_ptr<const std::vector<DatabaseFile>> indexes[2];
    std::unique_ptr<const std::vector<DatabaseFile>>& slot = indexes[compactsOnly ? 1 : 0];
    if (!slot) {
        slot = std::make_unique<const std::vector<DatabaseFile>>(indexDatabase(compactsOnly));
    }
    const std::vector<DatabaseFile>& index = *slot;
    static std::map<std::string, std::shared_ptr<const lfDatabase>> loaded;

    std::vector<const DatabaseFile*> chosen;
    std::string key;
    for (const DatabaseFile& f : index) {
        for (const std::string& m : makers) {
            if (f.makerWords.count(m) != 0) {
                chosen.push_back(&f);
                key += f.path + '\n';
                break;
            }
        }
    }
    if (chosen.empty()) {
        return nullptr;
    }
    auto found = loaded.find(key);
    if (found != loaded.end()) {
        return found->second;
    }
    auto db = std::make_shared<lfDatabase>();
    bool any = false;
    for (const DatabaseFile* f : chosen) {
        any = db->Load(f->path.c_str()) == LF_NO_ERROR || any;
    }
    std::shared_ptr<const lfDatabase> result = any ? db : nullptr;
    loaded.emplace(key, result);
    return result;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Calls `each` with the text between <tag> (with or without attributes) and
// </tag> of each element `tag` in `xml`, in order; views into `xml`.
template <typename Each>
void forEachElement(std::string_view xml, std::string_view tag, Each&& each)
{
    std::string open = "<";
    open += tag;
    std::string close = "</";
    close += tag;
    close += '>';
    for (std::size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
        const char next = at + open.size() < xml.size() ? xml[at + open.size()] : '\0';
        if (next != '>' && next != ' ') {
            continue;
        }
        const std::size_t start = xml.find('>', at);
        const std::size_t end = start == std::string_view::npos ? start : xml.find(close, start);
        if (end == std::string_view::npos) {
            break;
        }
        each(xml.substr(start + 1, end - start - 1));
        at = end;
    }
}

// Whether `text`, lower-cased, contains `wanted` (already lower case) as
// whole words: not followed or preceded by a letter or digit, so that
// "powershot s40" is found in "Canon PowerShot S40" but not in "Canon
// PowerShot S400" (a different camera, which lensfun would not pick either).
bool containsWordsLowerCase(std::string_view text, std::string_view wanted)
{
    std::string lower(text);
    for (char& c : lower) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = lower.find(wanted); at != std::string::npos; at = lower.find(wanted, at + 1)) {
        const std::size_t end = at + wanted.size();
        const bool startsWord = at == 0 || !wordChar(lower[at - 1]) || !wordChar(wanted.front());
        const bool endsWord = end == lower.size() || !wordChar(lower[end]) || !wordChar(wanted.back());
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

// A database holding only the cameras of the compact-camera files whose
// model names contain the words of `model`, and the lenses of those cameras' mounts: the
// built-in lens is found the same way, without parsing every compact the
// maker ever made. Cached per process.
std::shared_ptr<const lfDatabase> databaseForBuiltInLens(const std::set<std::string>& makers,
                                                         const std::string& model)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    static std::map<std::string, std::shared_ptr<const lfDatabase>> loaded;
    const std::string wanted = lowerCase(model);
    if (wanted.empty()) {
        return nullptr;
    }
    std::string key = wanted;
    for (const std::string& m : makers) {
        key += '\n' + m;
    }
    if (const auto found = loaded.find(key); found != loaded.end()) {
        return found->second;
    }
    std::string selected;
    std::error_code ec;
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(RAWKILN_LENSFUN_DB_DIR, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("compact-", 0) != 0 || entry.path().extension() != ".xml") {
            continue;
        }
        for (const std::string& m : makers) {
            if (lowerCase(name).find(m) != std::string::npos) {
                paths.push_back(entry.path().string());
                break;
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        std::string text;
        if (!readFile(path, text)) {
            continue;
        }
        std::set<std::string, std::less<>> mounts;
        forEachElement(text, "camera", [&](std::string_view camera) {
            bool matches = false;
            forEachElement(camera, "model", [&](std::string_view name) {
                matches = matches || containsWordsLowerCase(name, wanted);
            });
            if (matches) {
                selected += "<camera>";
                selected += camera;
                selected += "</camera>\n";
                forEachElement(camera, "mount", [&](std::string_view mount) { mounts.emplace(mount); });
            }
        });
        if (mounts.empty()) {
            continue;
        }
        forEachElement(text, "lens", [&](std::string_view lens) {
            bool onMount = false;
            forEachElement(lens, "mount", [&](std::string_view mount) {
                onMount = onMount || mounts.find(mount) != mounts.end();
            });
            if (onMount) {
                selected += "<lens>";
                selected += lens;
                selected += "</lens>\n";
            }
        });
    }
    std::shared_ptr<const lfDatabase> result;
    if (!selected.empty()) {
        const std::string xml = "<lensdatabase version=\"1\">\n" + selected + "</lensdatabase>\n";
        auto db = std::make_shared<lfDatabase>();
        if (db->Load("built-in lens", xml.data(), xml.size()) == LF_NO_ERROR) {
            result = db;
        }
    }
    loaded.emplace(key, result);
    return result;
}

// Owns a list returned by lensfun.
template <typename T>
struct LfList {
    const T** items = nullptr;
    ~LfList() { lf_free(items); }
    const T* first() const { return items != nullptr ? items[0] : nullptr; }
};

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

std::unique_ptr<LensCorrection> find(const LensQuery& q)
{
    const bool byCamera = q.lensModel.empty() && q.fixedLens;
    if ((q.lensModel.empty() && !byCamera) || !(q.focalLength > 0.0f) ||
        !std::isfinite(q.focalLength)) {
        return nullptr;
    }
    std::set<std::string> makers;
    for (const std::string* text : {&q.make, &q.lensMake}) {
        for (std::string& w : words(*text)) {
            makers.insert(std::move(w));
        }
    }
    const std::vector<std::string> lensWords = words(q.lensModel);
    if (!lensWords.empty()) {
        makers.insert(lensWords.front());
    }
    std::shared_ptr<const lfDatabase> db =
        byCamera ? databaseForBuiltInLens(makers, q.model) : databaseFor(makers, false);
    if (!db) {
        return nullptr;
    }
    LfList<lfCamera> cameras;
    if (!q.make.empty() && !q.model.empty()) {
        cameras.items = db->FindCamerasExt(q.make.c_str(), q.model.c_str());
    }
    const lfCamera* camera = cameras.first();
    float crop = camera != nullptr ? camera->CropFactor : q.cropFactor;
    if (!(crop > 0.0f) || !std::isfinite(crop)) {
        return nullptr;
    }
    LfList<lfLens> lenses;
    if (byCamera) {
        // A built-in lens: the camera must be known and its mount must hold
        // exactly one lens, or there is no unambiguous profile.
        if (camera == nullptr) {
            return nullptr;
        }
        lenses.items = db->FindLenses(camera, nullptr, nullptr);
        if (lenses.items == nullptr || lenses.items[0] == nullptr || lenses.items[1] != nullptr) {
            return nullptr;
        }
    } else {
        lenses.items = db->FindLenses(camera, orNull(q.lensMake), q.lensModel.c_str());
    }
    if (lenses.first() == nullptr && !q.lensMake.empty() && !byCamera) {
        // A lens maker written differently from the database's ("NIKON
        // CORPORATION") must not hide a lens the model names.
        lenses.items = db->FindLenses(camera, nullptr, q.lensModel.c_str());
    }
    const lfLens* lens = lenses.first();
    if (lens == nullptr) {
        return nullptr;
    }
    auto data = std::make_unique<LensCorrection::Data>();
    data->database = db;
    data->lens = lens;
    data->crop = crop;
    data->focal = q.focalLength;
    data->aperture = q.aperture > 0.0f && std::isfinite(q.aperture) ? q.aperture : 0.0f;
    int wanted = LF_MODIFY_TCA | LF_MODIFY_DISTORTION;
    if (data->aperture > 0.0f) {
        wanted |= LF_MODIFY_VIGNETTING;
    }
    // What the profile corrects at this focal length and aperture.
    lfModifier probe(lens, crop, 3000, 2000);
    data->flags = probe.Initialize(lens, LF_PF_F32, data->focal, data->aperture > 0 ? data->aperture : 8.0f,
                                   kFocusDistance, 1.0f, lens->Type, wanted, false) &
                  kCorrections;
    if (data->flags == 0) {
        return nullptr;
    }
    LensCorrectionInfo& info = data->info;
    if (camera != nullptr) {
        info.cameraName = std::string(camera->Maker ? lf_mlstr_get(camera->Maker) : "") + " " +
                          (camera->Model ? lf_mlstr_get(camera->Model) : "");
    }
    info.lensName = std::string(lens->Maker ? lf_mlstr_get(lens->Maker) : "") + " " +
                    (lens->Model ? lf_mlstr_get(lens->Model) : "");
    info.cropFactor = crop;
    info.distortion = (data->flags & LF_MODIFY_DISTORTION) != 0;
    info.tca = (data->flags & LF_MODIFY_TCA) != 0;
    info.vignetting = (data->flags & LF_MODIFY_VIGNETTING) != 0;
    return std::make_unique<LensCorrection>(std::move(data));
}

// Rows of the image between which lensfun's gains and positions are
// interpolated linearly. Both are smooth over the frame (low-order
// polynomials of the radius), so the error falls with the square of the
// image size: every 8th row at 4000 rows, every row below 1000 rows.
int rowStep(int rows)
{
    return std::clamp(rows / 500, 1, 8);
}

// lensfun's vignetting gains of one row (a buffer of ones, corrected).
void gainRow(const lfModifier& m, int row, int width, float* gains)
{
    std::fill(gains, gains + width, 1.0f);
    m.ApplyColorModification(gains, 0.0f, float(row), width, 1, LF_CR_1(INTENSITY),
                             width * int(sizeof(float)));
}

// Multiplies R, G and B by lensfun's gains, taken every rowStep() rows and
// interpolated between. lensfun is never given the image itself: it would
// also scale the alpha component (it scales components marked unknown).
void applyVignetting(const lfModifier& m, const FloatImage& image)
{
    const int w = image.width, h = image.height;
    const int step = rowStep(h);
    parallelRows(h, [&](int begin, int end) {
        std::unique_ptr<float[]> upper(new (std::nothrow) float[std::size_t(w)]);
        std::unique_ptr<float[]> lower(new (std::nothrow) float[std::size_t(w)]);
        if (!upper || !lower) {
            return;  // cannot happen for a row's worth; leaves the band as it was
        }
        int upperRow = -1, lowerRow = -1;
        for (int row = begin; row < end; ++row) {
            const int g0 = row / step * step;
            const int g1 = std::min(g0 + step, h - 1);
            if (g0 != upperRow) {
                if (g0 == lowerRow) {
                    std::swap(upper, lower);
                } else {
                    gainRow(m, g0, w, upper.get());
                }
                upperRow = g0;
            }
            if (g1 != lowerRow && g1 > g0) {
                gainRow(m, g1, w, lower.get());
                lowerRow = g1;
            }
            const float t = g1 > g0 ? float(row - g0) / float(g1 - g0) : 0.0f;
            const float* a = upper.get();
            const float* b = g1 > g0 ? lower.get() : upper.get();
            float* px = image.rgba + std::size_t(row) * 4 * std::size_t(w);
            for (int x = 0; x < w; ++x, px += 4) {
                const float gain = a[x] + t * (b[x] - a[x]);
                px[0] *= gain;
                px[1] *= gain;
                px[2] *= gain;
            }
        }
    });
}

bool apply(const LensCorrection::Data& d, const FloatImage& image)
{
    const int geometry = d.flags & (LF_MODIFY_TCA | LF_MODIFY_DISTORTION);
    const float aperture = d.aperture > 0 ? d.aperture : 8.0f;
    // The resampling copy is taken before anything changes, so that a
    // failed allocation leaves the image as it was.
    ScratchImage scratch;
    if (geometry != 0) {
        scratch = allocateScratchImage(image.width, image.height);
        if (!scratch) {
            return false;
        }
    }
    if (d.flags & LF_MODIFY_VIGNETTING) {
        lfModifier colour(d.lens, d.crop, image.width, image.height);
        if (colour.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance, 1.0f,
                              d.lens->Type, LF_MODIFY_VIGNETTING, false) &
            LF_MODIFY_VIGNETTING) {
            applyVignetting(colour, image);
        }
    }
    if (geometry == 0) {
        return true;
    }
    // The scale that keeps every border pixel inside the image, then the
    // modifier that applies it together with the corrections.
    float scale = 1.0f;
    {
        lfModifier unscaled(d.lens, d.crop, image.width, image.height);
        unscaled.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance, 1.0f,
                            d.lens->Type, geometry, false);
        scale = unscaled.GetAutoScale(false);
    }
    if (!(scale > 0.0f) || !std::isfinite(scale)) {
        scale = 1.0f;
    }
    lfModifier mod(d.lens, d.crop, image.width, image.height);
    const int flags = mod.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance, scale,
                                     d.lens->Type, geometry | LF_MODIFY_SCALE, false);
    if ((flags & geometry) == 0) {
        return true;
    }
    return resampleImage(image, [&](int row, int x0, int count, float* xy) {
        if (!mod.ApplySubpixelGeometryDistortion(float(x0), float(row), count, 1, xy)) {
            for (int i = 0; i < count; ++i) {
                for (int c = 0; c < 3; ++c) {
                    xy[6 * i + 2 * c] = float(x0 + i);
                    xy[6 * i + 2 * c + 1] = float(row);
                }
            }
        }
    }, scratch.get(), rowStep(image.height));
}

}  // namespace

std::unique_ptr<LensCorrection> findLensCorrection(const LensQuery& query)
{
    try {
        return find(query);
    } catch (...) {
        return nullptr;
    }
}

LensCorrectionInfo lensCorrectionInfo(const LensCorrection& correction)
{
    try {
        return correction.data().info;
    } catch (...) {
        return {};
    }
}

bool applyLensCorrection(const LensCorrection& correction, const FloatImage& image)
{
    if (image.rgba == nullptr || image.width <= 0 || image.height <= 0) {
        return false;
    }
    try {
        return apply(correction.data(), image);
    } catch (...) {
        return false;
    }
}

}  // namespace rawkiln

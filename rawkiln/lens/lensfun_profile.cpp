// SPDX-License-Identifier: GPL-3.0-or-later
// The lensfun adapter: database loading (system folder only, the files of
// the makers a query names), camera and lens matching, and applying a
// profile through lfModifier to a float RGBA image.
//
// Loading the whole database takes about 100 ms, too slow for a probe, so a
// query reads only the files whose names hold one of its makers, picks from
// their text the entries lensfun could match (cameras by model words,
// lenses by mount and focal numbers) and hands lensfun a database of just
// those. Files are taken in name order so that matching is the same run
// after run.
#include "lens/lensfun_profile.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <functional>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string_view>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <dirent.h>
#include <lensfun.h>

#include "lens/ca_estimate.h"
#include "lens/lensfun_calibration.h"
#include "lens/resample.h"
#include "base/mapped_file.h"
#include "base/parallel_rows.h"

#ifndef RAWKILN_LENSFUN_DB_DIR
#error "RAWKILN_LENSFUN_DB_DIR must name lensfun's installed database folder"
#endif

namespace rawkiln {

struct LensCorrection::Data {
    std::shared_ptr<const lfDatabase> database;  // owns `lens`, or ...
    std::shared_ptr<const lfLens> ownLens;       // ... this does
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
constexpr std::size_t kLargestDatabaseFile = std::size_t(64) << 20;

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

std::mutex& cacheMutex()
{
    static std::mutex m;
    return m;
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
    // ASCII case folding, as std::tolower does in the C locale the tools
    // run in, without a copy of the text.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    auto wordChar = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    if (wanted.empty() || wanted.size() > text.size()) {
        return false;
    }
    for (std::size_t at = 0; at + wanted.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < wanted.size() && lower(text[at + i]) == wanted[i]) {
            ++i;
        }
        if (i != wanted.size()) {
            continue;
        }
        const std::size_t end = at + wanted.size();
        const bool startsWord = at == 0 || !wordChar(text[at - 1]) || !wordChar(wanted.front());
        const bool endsWord = end == text.size() || !wordChar(text[end]) || !wordChar(wanted.back());
        if (startsWord && endsWord) {
            return true;
        }
    }
    return false;
}

// The names of the database's XML files, in name order (a plain read of
// the folder: its 55 names are all a lookup needs of it).
std::vector<std::string> databaseFileNames()
{
    std::vector<std::string> names;
    DIR* dir = ::opendir(RAWKILN_LENSFUN_DB_DIR);
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".xml") {
            names.emplace_back(name);
        }
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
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
    std::vector<std::string> paths;
    for (const std::string& name : databaseFileNames()) {
        if (name.rfind("compact-", 0) != 0) {
            continue;
        }
        for (const std::string& m : makers) {
            if (lowerCase(name).find(m) != std::string::npos) {
                paths.push_back(std::string(RAWKILN_LENSFUN_DB_DIR) + "/" + name);
                break;
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        MappedFile file;
        if (!file.open(path, kLargestDatabaseFile, true)) {
            continue;
        }
        const std::string_view text = file.text();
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

// The database files whose names hold one of `makers` as a word
// ("slr-nikon.xml" for "nikon"), in name order; only compact-camera files
// when `compactsOnly`.
std::vector<std::string> databaseFilesNaming(const std::set<std::string>& makers, bool compactsOnly)
{
    std::vector<std::string> paths;
    for (const std::string& name : databaseFileNames()) {
        if (compactsOnly && name.rfind("compact-", 0) != 0) {
            continue;
        }
        for (const std::string& w : words(name.substr(0, name.size() - 4))) {
            if (makers.count(w) != 0) {
                paths.push_back(std::string(RAWKILN_LENSFUN_DB_DIR) + "/" + name);
                break;
            }
        }
    }
    return paths;
}

// The numbers in a lens name that can be focal lengths (8 mm and longer),
// or every number when there is none such: "AF-S Nikkor 24-120mm f/4G" gives
// 24 and 120. lensfun never matches a lens whose focal range differs from
// the one the name gives, so a lens whose name lacks one of them cannot
// match.
std::vector<std::string> focalNumbers(const std::string& lensModel)
{
    std::vector<std::string> all, focal;
    std::string run;
    auto flush = [&] {
        if (!run.empty()) {
            all.push_back(run);
            if (std::atof(run.c_str()) >= 8.0) {
                focal.push_back(run);
            }
        }
        run.clear();
    };
    for (char c : lensModel) {
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '.' && !run.empty())) {
            run.push_back(c);
        } else {
            flush();
        }
    }
    flush();
    return focal.empty() ? all : focal;
}

// Whether `text` holds the number `number` not run into other digits.
bool containsNumber(std::string_view text, std::string_view number)
{
    for (std::size_t at = text.find(number); at != std::string_view::npos; at = text.find(number, at + 1)) {
        const std::size_t end = at + number.size();
        const bool before = at > 0 && (std::isdigit(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '.');
        const bool after = end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]));
        if (!before && !after) {
            return true;
        }
    }
    return false;
}

// Where the tag `<name` or `</name` (with `closing`) next starts in `xml`
// at or after `from`, followed by '>', ' ' or '/': one memchr a tag.
std::size_t findTag(std::string_view xml, std::string_view name, bool closing, std::size_t from)
{
    const std::size_t prefix = closing ? 2 : 1;
    while (from < xml.size()) {
        const void* hit = std::memchr(xml.data() + from, '<', xml.size() - from);
        if (hit == nullptr) {
            return std::string_view::npos;
        }
        const std::size_t at = std::size_t(static_cast<const char*>(hit) - xml.data());
        const std::size_t after = at + prefix + name.size();
        if (after < xml.size() && (!closing || xml[at + 1] == '/') &&
            xml.compare(at + prefix, name.size(), name) == 0 &&
            (xml[after] == '>' || xml[after] == ' ' || xml[after] == '/')) {
            return at;
        }
        from = at + 1;
    }
    return std::string_view::npos;
}

// Where the next "</" starts at or after `from`. Calibration data, most
// of a lens entry, is self-closing elements only, so an end tag is rare
// there: the search tests 16 bytes a step (32 where the processor has
// AVX2) for '<' followed by '/'. Any of the forms finds the same place.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t findEndTagStartAvx2(std::string_view xml, std::size_t from)
{
    const char* data = xml.data();
    const __m256i lt = _mm256_set1_epi8('<');
    const __m256i slash = _mm256_set1_epi8('/');
    for (; from + 33 <= xml.size(); from += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + from + 1));
        const unsigned mask = unsigned(_mm256_movemask_epi8(
            _mm256_and_si256(_mm256_cmpeq_epi8(here, lt), _mm256_cmpeq_epi8(next, slash))));
        if (mask != 0) {
            return from + std::size_t(__builtin_ctz(mask));
        }
    }
    return from < xml.size() ? xml.find("</", from) : std::string_view::npos;
}
#endif

std::size_t findEndTagStart(std::string_view xml, std::size_t from)
{
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) {
        return findEndTagStartAvx2(xml, from);
    }
#endif
#if defined(__SSE2__)
    const char* data = xml.data();
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i slash = _mm_set1_epi8('/');
    for (; from + 17 <= xml.size(); from += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from + 1));
        const int mask = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, lt), _mm_cmpeq_epi8(next, slash)));
        if (mask != 0) {
            return from + std::size_t(__builtin_ctz(unsigned(mask)));
        }
    }
#endif
    return from < xml.size() ? xml.find("</", from) : std::string_view::npos;
}

// Where `</tag>` next starts at or after `from`.
std::size_t findClosing(std::string_view xml, std::string_view tag, std::size_t from)
{
    for (std::size_t at = findEndTagStart(xml, from); at != std::string_view::npos;
         at = findEndTagStart(xml, at + 1)) {
        const std::size_t after = at + 2 + tag.size();
        if (after < xml.size() && xml[after] == '>' && xml.compare(at + 2, tag.size(), tag) == 0) {
            return at;
        }
    }
    return std::string_view::npos;
}

// The part of a lens element before its calibration data: its names,
// mount and crop factor.
std::string_view lensHeader(std::string_view lens)
{
    // memmem's skip search: the header is short, the calibration after it
    // long, and a tag-by-tag walk would stop at every '<' of the header.
    static constexpr std::string_view kCalibration = "<calibration";
    const void* at = ::memmem(lens.data(), lens.size(), kCalibration.data(), kCalibration.size());
    return at == nullptr ? lens : lens.substr(0, std::size_t(static_cast<const char*>(at) - lens.data()));
}

// Calls `each` with the tag name and the inner text of each element directly
// inside the database's root element, jumping from one element's end to the
// next (comments skipped), so that a file is crossed once with a handful of
// vector searches an element.
template <typename Each>
void forEachTopElement(std::string_view xml, Each&& each)
{
    std::size_t at = findTag(xml, "lensdatabase", false, 0);
    at = at == std::string_view::npos ? at : xml.find('>', at);
    if (at == std::string_view::npos) {
        return;
    }
    for (++at;;) {
        at = xml.find('<', at);
        if (at == std::string_view::npos || xml.substr(at, 2) == "</") {
            return;
        }
        if (xml.substr(at, 4) == "<!--") {
            at = xml.find("-->", at);
            if (at == std::string_view::npos) {
                return;
            }
            at += 3;
            continue;
        }
        std::size_t nameEnd = at + 1;
        while (nameEnd < xml.size() && ((xml[nameEnd] >= 'a' && xml[nameEnd] <= 'z') ||
                                        (xml[nameEnd] >= 'A' && xml[nameEnd] <= 'Z'))) {
            ++nameEnd;
        }
        const std::string_view tag = xml.substr(at + 1, nameEnd - at - 1);
        const std::size_t open = xml.find('>', nameEnd);
        if (tag.empty() || open == std::string_view::npos) {
            return;
        }
        if (xml[open - 1] == '/') {  // an empty element
            at = open + 1;
            continue;
        }
        const std::size_t end = findClosing(xml, tag, open);
        if (end == std::string_view::npos) {
            return;
        }
        each(tag, xml.substr(open + 1, end - open - 1));
        at = end + 3 + tag.size();
    }
}

// lensfun's database from XML text of <mount>, <camera> and <lens> elements.
std::shared_ptr<const lfDatabase> loadXml(const std::string& elements, const char* name)
{
    if (elements.empty()) {
        return nullptr;
    }
    // The indentation between tags goes: lensfun's parser passes over
    // text that is only white space, and it costs as much as the rest.
    std::string xml = "<lensdatabase version=\"1\">";
    xml.reserve(elements.size() + 64);
    for (std::size_t at = 0; at < elements.size();) {
        const std::size_t open = elements.find('>', at);
        const std::size_t end = open == std::string::npos ? elements.size() : open + 1;
        xml.append(elements, at, end - at);
        at = end;
        std::size_t next = at;
        while (next < elements.size() && std::strchr(" \t\r\n", elements[next]) != nullptr) {
            ++next;
        }
        if (next == elements.size() || elements[next] == '<') {
            at = next;
        }
    }
    xml += "</lensdatabase>";
    auto db = std::make_shared<lfDatabase>();
    if (db->Load(name, xml.data(), xml.size()) != LF_NO_ERROR) {
        return nullptr;
    }
    return db;
}

// The text of an element with XML's five character entities decoded.
std::string decodeEntities(std::string_view text)
{
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, c] : kEntities) {
            if (text.substr(i, entity.size()) == entity) {
                out.push_back(c);
                i += entity.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            out.push_back(text[i++]);
        }
    }
    return out;
}

// A lens lookup in two steps. Matching needs only names and mounts, so the
// first database holds the candidates without their calibration data (most
// of a lens entry's text); the matched lens is then loaded again in full,
// alone with its namesakes, for its profile.
struct LensLookup {
    std::shared_ptr<const lfDatabase> names;  // mounts, cameras, lenses without calibration
    std::string mountsAndCameras;
    struct Candidate {
        std::vector<std::string> models;  // its names in every language
        std::string mounts;               // its <mount> texts, one a line
        float cropFactor = 0;             // its <cropfactor>, as lensfun reads it
        std::string element;              // its whole element, calibration included
    };
    std::vector<Candidate> lenses;
};

// The lens element without its <calibration> data.
std::string withoutCalibration(std::string_view lens)
{
    std::string out;
    std::size_t at = 0;
    for (std::size_t open = lens.find("<calibration"); open != std::string_view::npos;
         open = lens.find("<calibration", at)) {
        const std::size_t close = lens.find("</calibration>", open);
        if (close == std::string_view::npos) {
            break;
        }
        out += lens.substr(at, open - at);
        at = close + std::string_view("</calibration>").size();
    }
    out += lens.substr(at);
    return out;
}

// From the files that name the camera's or the lens's maker: the mount
// definitions, the cameras whose model shares a distinctive word with
// `model`, and the lenses that fit those cameras' mounts (any mount when no
// camera matches) and name every focal number of `lensModel` -- every entry
// lensfun could match for the query, found by a scan of the files' text,
// without parsing the whole database. Cached per process.
std::shared_ptr<const LensLookup> lensLookupFor(const std::set<std::string>& makers,
                                               const std::string& model,
                                               const std::string& lensModel)
{
    std::lock_guard<std::mutex> lock(cacheMutex());
    static std::map<std::string, std::shared_ptr<const LensLookup>> loaded;
    std::string key = model + '\n' + lensModel;
    for (const std::string& m : makers) {
        key += '\n' + m;
    }
    if (const auto found = loaded.find(key); found != loaded.end()) {
        return found->second;
    }
    // Distinctive words of the camera model: those with a digit ("d750",
    // "5d"), or every word when none has one.
    std::vector<std::string> modelWords;
    for (std::string& w : words(model)) {
        if (std::any_of(w.begin(), w.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
            modelWords.push_back(std::move(w));
        }
    }
    if (modelWords.empty()) {
        modelWords = words(model);
    }
    const std::vector<std::string> numbers = focalNumbers(lensModel);

    std::vector<MappedFile> files;
    for (const std::string& path : databaseFilesNaming(makers, false)) {
        MappedFile file;
        if (file.open(path, kLargestDatabaseFile, true)) {
            files.push_back(std::move(file));
        }
    }
    auto lookup = std::make_shared<LensLookup>();
    std::string names;
    std::set<std::string, std::less<>> cameraMounts;
    std::map<std::string, std::set<std::string>, std::less<>> compat;
    std::map<std::string, std::string_view, std::less<>> mountDefinitions;
    std::string cameras;
    std::vector<std::string_view> lensElements;  // into the mapped files
    for (const MappedFile& file : files) {
        forEachTopElement(file.text(), [&](std::string_view tag, std::string_view inner) {
            if (tag == "lens") {
                lensElements.push_back(inner);
            } else if (tag == "mount") {
                std::string name;
                forEachElement(inner, "name", [&](std::string_view n) { name = std::string(n); });
                forEachElement(inner, "compat", [&](std::string_view c) { compat[name].emplace(c); });
                mountDefinitions.emplace(name, inner);
            } else if (tag == "camera") {
                bool matches = false;
                forEachElement(inner, "model", [&](std::string_view name) {
                    for (const std::string& w : modelWords) {
                        matches = matches || containsWordsLowerCase(name, w);
                    }
                });
                if (matches) {
                    cameras += "<camera>";
                    cameras += inner;
                    cameras += "</camera>\n";
                    forEachElement(inner, "mount", [&](std::string_view m) { cameraMounts.emplace(m); });
                }
            }
        });
    }
    // The mounts whose lenses fit: the cameras' own and, through the mount
    // definitions, every mount they are compatible with.
    std::set<std::string, std::less<>> fitting = cameraMounts;
    for (bool grew = true; grew;) {
        grew = false;
        for (const std::string& m : std::set<std::string, std::less<>>(fitting)) {
            if (const auto c = compat.find(m); c != compat.end()) {
                for (const std::string& other : c->second) {
                    grew = fitting.insert(other).second || grew;
                }
            }
        }
    }
    // The definitions of the cameras' mounts, whose compatibility lists
    // lensfun reads when it matches a lens to the camera.
    std::string& selected = lookup->mountsAndCameras;
    for (const auto& [name, inner] : mountDefinitions) {
        if (cameraMounts.count(name) != 0) {
            selected += "<mount>";
            selected += inner;
            selected += "</mount>\n";
        }
    }
    selected += cameras;
    for (const std::string_view lens : lensElements) {
        [&] {
            // Names and mounts come before the calibration data, which is
            // never searched.
            const std::string_view header = lensHeader(lens);
            for (const std::string& n : numbers) {
                if (header.find(n) == std::string_view::npos) {
                    return;  // a quick test that rules out most lenses
                }
            }
            bool onMount = fitting.empty();
            forEachElement(header, "mount", [&](std::string_view m) {
                onMount = onMount || fitting.find(m) != fitting.end();
            });
            if (!onMount) {
                return;
            }
            bool named = numbers.empty();
            forEachElement(header, "model", [&](std::string_view name) {
                bool all = true;
                for (const std::string& n : numbers) {
                    all = all && containsNumber(name, n);
                }
                named = named || all;
            });
            if (named) {
                LensLookup::Candidate candidate;
                forEachElement(header, "model", [&](std::string_view name) {
                    candidate.models.push_back(decodeEntities(name));
                });
                forEachElement(header, "mount", [&](std::string_view m) {
                    candidate.mounts += decodeEntities(m) + '\n';
                });
                forEachElement(header, "cropfactor", [&](std::string_view c) {
                    candidate.cropFactor = float(std::atof(std::string(c).c_str()));
                });
                candidate.element = "<lens>" + std::string(lens) + "</lens>\n";
                names += "<lens>" + withoutCalibration(lens) + "</lens>\n";
                lookup->lenses.push_back(std::move(candidate));
            }
        }();
    }
    lookup->names = loadXml(lookup->mountsAndCameras + names, "lens names");
    std::shared_ptr<const LensLookup> result;
    if (lookup->names) {
        result = std::move(lookup);
    }
    loaded.emplace(key, result);
    return result;
}

// Words in a lens name that say it is an attachment in front of the lens
// rather than the lens itself.
bool namesAnAttachment(const lfLens& lens)
{
    const std::string name = lowerCase(lens.Model ? lf_mlstr_get(lens.Model) : "");
    for (const char* word : {"converter", "adapter", "adaptor", "conversion"}) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Owns a list returned by lensfun.
template <typename T>
struct LfList {
    const T** items = nullptr;
    ~LfList() { lf_free(items); }
    const T* first() const { return items != nullptr ? items[0] : nullptr; }
};

const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The camera and lens lensfun matches in `db` for the query; false when
// there is no usable match.
bool matchIn(const lfDatabase& db, const LensQuery& q, bool byCamera, LfList<lfCamera>& cameras,
             LfList<lfLens>& lenses, float& crop)
{
    if (!q.make.empty() && !q.model.empty()) {
        cameras.items = db.FindCamerasExt(q.make.c_str(), q.model.c_str());
    }
    const lfCamera* camera = cameras.first();
    crop = camera != nullptr ? camera->CropFactor : q.cropFactor;
    if (!(crop > 0.0f) || !std::isfinite(crop)) {
        return false;
    }
    if (byCamera) {
        // A built-in lens: the camera must be known and its mount must hold
        // exactly one lens, or exactly one whose name names no converter or
        // adapter (a compact with a wide-angle converter profiled beside its
        // plain lens), or there is no unambiguous profile.
        if (camera == nullptr) {
            return false;
        }
        lenses.items = db.FindLenses(camera, nullptr, nullptr);
        if (lenses.items == nullptr || lenses.items[0] == nullptr) {
            return false;
        }
        if (lenses.items[1] != nullptr) {
            const lfLens* plain = nullptr;
            int plainCount = 0;
            for (int i = 0; lenses.items[i] != nullptr; ++i) {
                if (!namesAnAttachment(*lenses.items[i])) {
                    plain = lenses.items[i];
                    ++plainCount;
                }
            }
            if (plainCount != 1) {
                return false;
            }
            lenses.items[0] = plain;
            lenses.items[1] = nullptr;
        }
        return true;
    }
    lenses.items = db.FindLenses(camera, orNull(q.lensMake), q.lensModel.c_str());
    if (lenses.first() == nullptr && !q.lensMake.empty()) {
        // A lens maker written differently from the database's ("NIKON
        // CORPORATION") must not hide a lens the model names.
        lf_free(lenses.items);
        lenses.items = db.FindLenses(camera, nullptr, q.lensModel.c_str());
    }
    return lenses.first() != nullptr;
}

// The database of the matched lens in full: the mounts and cameras, and
// every candidate of the lens's name (the one matched among them).
std::shared_ptr<const lfDatabase> fullProfileOf(const LensLookup& lookup, const lfLens& lens)
{
    const std::string name = lens.Model ? lf_mlstr_get(lens.Model) : "";
    std::string elements = lookup.mountsAndCameras;
    for (const LensLookup::Candidate& c : lookup.lenses) {
        if (std::find(c.models.begin(), c.models.end(), name) != c.models.end()) {
            elements += c.element;
        }
    }
    return loadXml(elements, "lens profile");
}

// The lens lensfun matched among the candidates' names, with the
// calibration data of its own entry added by our reader; null when no one
// candidate is that lens (namesakes lensfun tells apart by more than name,
// mount and crop factor) or the reader does not take its data.
std::shared_ptr<const lfLens> withCalibration(const LensLookup& lookup, const lfLens& matched)
{
    const std::string name = matched.Model ? lf_mlstr_get(matched.Model) : "";
    std::string mounts;
    for (int i = 0; matched.Mounts != nullptr && matched.Mounts[i] != nullptr; ++i) {
        mounts += std::string(matched.Mounts[i]) + '\n';
    }
    const LensLookup::Candidate* found = nullptr;
    for (const LensLookup::Candidate& c : lookup.lenses) {
        if (std::find(c.models.begin(), c.models.end(), name) == c.models.end() ||
            c.mounts != mounts || c.cropFactor != matched.CropFactor) {
            continue;
        }
        if (found != nullptr) {
            return nullptr;
        }
        found = &c;
    }
    if (found == nullptr) {
        return nullptr;
    }
    auto lens = std::make_shared<lfLens>(matched);
    if (!addCalibrationFromXml(found->element, *lens)) {
        return nullptr;
    }
    return lens;
}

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
    std::shared_ptr<const lfDatabase> db;
    std::shared_ptr<const lfLens> ownLens;  // a matched lens with its data added, when not in `db`
    LfList<lfCamera> cameras;
    LfList<lfLens> lenses;
    float crop = 0.0f;
    if (byCamera) {
        db = databaseForBuiltInLens(makers, q.model);
        if (!db || !matchIn(*db, q, true, cameras, lenses, crop)) {
            return nullptr;
        }
    } else {
        const std::shared_ptr<const LensLookup> lookup = lensLookupFor(makers, q.model, q.lensModel);
        LfList<lfCamera> nameCameras;
        LfList<lfLens> nameLenses;
        if (!lookup || !matchIn(*lookup->names, q, false, nameCameras, nameLenses, crop)) {
            return nullptr;
        }
        std::swap(cameras.items, nameCameras.items);
        db = lookup->names;
        ownLens = withCalibration(*lookup, *nameLenses.first());
        if (!ownLens) {
            // The same match again among the lens's namesakes, their data
            // read by lensfun.
            lf_free(cameras.items);
            cameras.items = nullptr;
            db = fullProfileOf(*lookup, *nameLenses.first());
            if (!db || !matchIn(*db, q, false, cameras, lenses, crop)) {
                return nullptr;
            }
        }
    }
    const lfCamera* camera = cameras.first();
    const lfLens* lens = ownLens ? ownLens.get() : lenses.first();
    auto data = std::make_unique<LensCorrection::Data>();
    data->database = db;
    data->ownLens = ownLens;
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

// Pixels between the nodes of the grid at which lensfun's positions and
// gains are asked for: bilinear interpolation between them stays within
// 0.01 pixel of lensfun's own positions (the models are low-order
// polynomials of the radius, so the error grows with the square of the
// step over the image's size): every 16th pixel from 2048 rows, closer
// on smaller images.
int gridStep(int width, int height)
{
    return std::clamp(std::min(width, height) / 128, 4, 16);
}

// lensfun's positions and vignetting gains at the grid's nodes: each node
// asked of lensfun on its own, its gain at the green source position
// (vignetting belongs to the image as the lens drew it). Red and blue are
// then scaled about the centre by the estimated lateral chromatic
// aberration at green's source radius, when the profile has none of its
// own.
void fillGrid(const lfModifier* geometry, const lfModifier* colour, int width, int height,
              const LateralCa& ca, SourceGrid& grid)
{
    const int columns = sourceGridNodes(width, grid.step);
    const int rows = sourceGridNodes(height, grid.step);
    grid.xy.assign(6 * std::size_t(columns) * std::size_t(rows), 0.0f);
    if (colour != nullptr) {
        grid.gain.assign(std::size_t(columns) * std::size_t(rows), 1.0f);
    }
    const float cx = 0.5f * float(width - 1), cy = 0.5f * float(height - 1);
    const bool moved[3] = {ca.red != 1.0f || ca.redTerms[0] != 0.0f || ca.redTerms[1] != 0.0f, false,
                           ca.blue != 1.0f || ca.blueTerms[0] != 0.0f || ca.blueTerms[1] != 0.0f};
    parallelRows(rows, [&](int begin, int end) {
        for (int j = begin; j < end; ++j) {
            const float y = float(std::min(j * grid.step, height - 1));
            for (int i = 0; i < columns; ++i) {
                const float x = float(std::min(i * grid.step, width - 1));
                float* q = grid.xy.data() + 6 * (std::size_t(j) * std::size_t(columns) + std::size_t(i));
                if (geometry == nullptr || !geometry->ApplySubpixelGeometryDistortion(x, y, 1, 1, q)) {
                    for (int c = 0; c < 3; ++c) {
                        q[2 * c] = x;
                        q[2 * c + 1] = y;
                    }
                }
                for (int c = 0; c < 3; c += 2) {
                    if (!moved[c]) {
                        continue;
                    }
                    const float scale = lateralCaScale(ca, c / 2, std::hypot(q[2] - cx, q[3] - cy), width, height);
                    q[2 * c] = cx + scale * (q[2] - cx);
                    q[2 * c + 1] = cy + scale * (q[3] - cy);
                }
                if (colour != nullptr) {
                    float gain = 1.0f;
                    colour->ApplyColorModification(&gain, q[2], q[3], 1, 1, LF_CR_1(INTENSITY),
                                                   int(sizeof(float)));
                    grid.gain[std::size_t(j) * std::size_t(columns) + std::size_t(i)] = gain;
                }
            }
        }
    });
}

// lensfun's modifiers for a width x height image: the geometry (distortion
// and the profile's TCA, scaled so that every border pixel stays inside the
// image) and the vignetting, each only when the profile has it for this
// focal length and aperture.
struct ProfileModifiers {
    lfModifier geometry, colour;
    bool withGeometry = false, withVignetting = false;

    ProfileModifiers(const LensCorrection::Data& d, int width, int height)
        : geometry(d.lens, d.crop, width, height), colour(d.lens, d.crop, width, height)
    {
        const int flags = d.flags & (LF_MODIFY_TCA | LF_MODIFY_DISTORTION);
        const float aperture = d.aperture > 0 ? d.aperture : 8.0f;
        float scale = 1.0f;
        if (flags != 0) {
            lfModifier unscaled(d.lens, d.crop, width, height);
            unscaled.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance, 1.0f, d.lens->Type, flags,
                                false);
            scale = unscaled.GetAutoScale(false);
        }
        if (!(scale > 0.0f) || !std::isfinite(scale)) {
            scale = 1.0f;
        }
        withGeometry = flags != 0 && (geometry.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance,
                                                          scale, d.lens->Type, flags | LF_MODIFY_SCALE, false) &
                                      flags) != 0;
        withVignetting = (d.flags & LF_MODIFY_VIGNETTING) &&
                         (colour.Initialize(d.lens, LF_PF_F32, d.focal, aperture, kFocusDistance, 1.0f,
                                            d.lens->Type, LF_MODIFY_VIGNETTING, false) &
                          LF_MODIFY_VIGNETTING);
    }

    // The grid of source positions (and vignetting gains) with `ca` added.
    void fill(int width, int height, const LateralCa& ca, SourceGrid& grid) const
    {
        grid.step = gridStep(width, height);
        fillGrid(withGeometry ? &geometry : nullptr, withVignetting ? &colour : nullptr, width, height, ca, grid);
    }
};

bool apply(const LensCorrection::Data& d, const FloatImage& image, const LateralCa* measuredCa)
{
    const ProfileModifiers m(d, image.width, image.height);
    // Without the profile's own, lateral chromatic aberration is the one
    // measured on the mosaic, else measured on the image as the lens drew it.
    const LateralCa ca = (d.flags & LF_MODIFY_TCA) ? LateralCa{}
                         : measuredCa != nullptr  ? *measuredCa
                                                  : estimateLateralCa(image);
    if (!m.withGeometry && !m.withVignetting && lateralCaIsNone(ca)) {
        return true;
    }
    // Distortion, chromatic aberration and vignetting in one resampling
    // pass; its memory is taken before anything changes, so that a failed
    // allocation leaves the image as it was.
    SourceGrid grid;
    m.fill(image.width, image.height, ca, grid);
    Resampler resampler;
    if (!resampler.prepare(image.width, image.height, grid)) {
        return false;
    }
    resampler.run(image);
    return true;
}

// The largest distance between the grid's interpolated positions and
// lensfun's own, asked pixel by pixel (lensfun's runs of pixels take a
// vector path whose positions scatter by some hundredths of a pixel),
// over every `step`-th pixel of every `step`-th row.
float gridError(const LensCorrection::Data& d, int width, int height, int step)
{
    ProfileModifiers m(d, width, height);
    if (!m.withGeometry) {
        return 0.0f;
    }
    m.withVignetting = false;
    SourceGrid grid;
    m.fill(width, height, LateralCa{}, grid);
    std::vector<float> interpolated(6 * std::size_t(width));
    float worst = 0.0f;
    for (int row = 0; row < height; row += step) {
        sourceGridRow(grid, width, height, row, interpolated.data());
        for (int x = row % step; x < width; x += step) {
            float direct[6];
            m.geometry.ApplySubpixelGeometryDistortion(float(x), float(row), 1, 1, direct);
            for (int i = 0; i < 6; i += 2) {
                const float* q = interpolated.data() + 6 * std::size_t(x) + i;
                worst = std::max(worst, std::hypot(direct[i] - q[0], direct[i + 1] - q[1]));
            }
        }
    }
    return worst;
}

// The grid applyLensCorrection() resamples through (distortion, the
// profile's TCA and vignetting; no estimated aberration).
bool profileGrid(const LensCorrection::Data& d, int width, int height, SourceGrid& grid)
{
    ProfileModifiers(d, width, height).fill(width, height, LateralCa{}, grid);
    return true;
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

bool applyLensCorrection(const LensCorrection& correction, const FloatImage& image, const LateralCa* measuredCa)
{
    if (image.rgba == nullptr || image.width <= 0 || image.height <= 0) {
        return false;
    }
    try {
        return apply(correction.data(), image, measuredCa);
    } catch (...) {
        return false;
    }
}

}  // namespace rawkiln

namespace rawkiln {

float lensGridError(const LensCorrection& correction, int width, int height, int step)
{
    if (width <= 1 || height <= 1 || step < 1) {
        return 0.0f;
    }
    try {
        return gridError(correction.data(), width, height, step);
    } catch (...) {
        return -1.0f;
    }
}

bool lensSourceGrid(const LensCorrection& correction, int width, int height, SourceGrid& grid)
{
    if (width <= 1 || height <= 1) {
        return false;
    }
    try {
        return profileGrid(correction.data(), width, height, grid);
    } catch (...) {
        return false;
    }
}

}  // namespace rawkiln

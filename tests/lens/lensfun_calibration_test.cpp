// SPDX-License-Identifier: GPL-3.0-or-later
// The calibration reader against lensfun's own parser: every lens entry of
// the installed database, read by lensfun whole, must equal the same entry
// read by lensfun without its calibration and completed by our reader --
// every calibration record, in order, and every field lensfun derives. And
// a table of entries the reader must refuse, leaving the lens as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <lensfun.h>

#include "lens/lensfun_calibration.h"

namespace {

using rawkiln::addCalibrationFromXml;

// Binary mode keeps the bytes as they are on disk, so offsets found by the text scan below match
// the file exactly.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Cuts every calibration block, tags included, so "a<calibration>x</calibration>b" becomes "ab".
// The next search restarts at the same index because the erase shifts the rest of the text down
// onto it. An unclosed block ends the loop and stays in the text.
std::string withoutCalibration(std::string element)
{
    for (std::size_t at = element.find("<calibration"); at != std::string::npos;
         at = element.find("<calibration", at)) {
        const std::size_t end = element.find("</calibration>", at);
        if (end == std::string::npos) {
            break;
        }
        element.erase(at, end + std::strlen("</calibration>") - at);
    }
    return element;
}

// lens points into db, so it is only valid while this Loaded lives; it stays null if loading
// fails.
struct Loaded {
    lfDatabase db;
    const lfLens* lens = nullptr;
};

// A database of one lens entry; lens is null when lensfun refuses it.
void load(const std::string& element, Loaded& out)
{
    // Wraps the bare element in a minimal database document, so lensfun parses exactly one lens
    // from memory.
    const std::string xml = "<lensdatabase version=\"1\">\n<lens>" + element + "</lens>\n</lensdatabase>\n";
    if (out.db.Load("test", xml.data(), xml.size()) == LF_NO_ERROR) {
        const lfLens* const* lenses = out.db.GetLenses();
        // The wrapper holds one lens, so only the first entry is taken.
        out.lens = lenses != nullptr ? lenses[0] : nullptr;
    }
}

// Copies the structs behind a null-terminated pointer array, keeping their order; a null list
// yields an empty vector.
template <typename T>
std::vector<T> records(T* const* list)
{
    std::vector<T> out;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) {
        out.push_back(*list[i]);
    }
    return out;
}

// Equal only with the same count and byte-identical records in the same order; two absent lists
// count as equal.
template <typename T>
bool sameRecords(T* const* a, T* const* b)
{
    const std::vector<T> x = records(a), y = records(b);
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(T)) == 0);
}

// Model is a multi-language string; "?" labels a lens without one.
std::string describe(const lfLens& lens)
{
    return std::string(lens.Model ? lf_mlstr_get(lens.Model) : "?");
}

// EXPECT rather than ASSERT, so every differing field of a lens is reported, not just the first.
void expectSameLens(const lfLens& lensfun, const lfLens& ours, const std::string& where)
{
    const std::string what = where + ": " + describe(lensfun);
    EXPECT_EQ(lensfun.MinFocal, ours.MinFocal) << what;
    EXPECT_EQ(lensfun.MaxFocal, ours.MaxFocal) << what;
    EXPECT_EQ(lensfun.MinAperture, ours.MinAperture) << what;
    EXPECT_EQ(lensfun.MaxAperture, ours.MaxAperture) << what;
    EXPECT_EQ(lensfun.CropFactor, ours.CropFactor) << what;
    EXPECT_EQ(lensfun.CenterX, ours.CenterX) << what;
    EXPECT_EQ(lensfun.CenterY, ours.CenterY) << what;
    EXPECT_EQ(lensfun.Type, ours.Type) << what;
    EXPECT_TRUE(sameRecords(lensfun.CalibDistortion, ours.CalibDistortion)) << what << " (distortion)";
    EXPECT_TRUE(sameRecords(lensfun.CalibTCA, ours.CalibTCA)) << what << " (TCA)";
    EXPECT_TRUE(sameRecords(lensfun.CalibVignetting, ours.CalibVignetting)) << what << " (vignetting)";
    EXPECT_TRUE(sameRecords(lensfun.CalibRealFocal, ours.CalibRealFocal)) << what << " (real focal)";
}

TEST(RawkilnLensfunCalibration, EveryLensOfTheDatabaseReadsAsLensfunReadsIt)
{
    int lenses = 0, withData = 0;
    // The database directory comes from a build definition.
    for (const auto& entry : std::filesystem::directory_iterator(RAWKILN_TEST_LENSFUN_DB_DIR)) {
        if (entry.path().extension() != ".xml") {
            continue;
        }
        const std::string text = readFile(entry.path());
        // The lens elements are cut from the raw text rather than parsed. Setting at to end makes
        // the next search start past this element.
        for (std::size_t at = text.find("<lens>"); at != std::string::npos; at = text.find("<lens>", at)) {
            const std::size_t end = text.find("</lens>", at);
            ASSERT_NE(end, std::string::npos);
            // 6 is the length of "<lens>", so the element is the text between the tags, without
            // them.
            const std::string element = text.substr(at + 6, end - at - 6);
            at = end;
            Loaded whole, names;
            load(element, whole);
            // lensfun reads the entry once whole, as the reference, and once stripped of
            // calibration, as the base our reader completes from the full element.
            load(withoutCalibration(element), names);
            // An entry lensfun refuses in either form has no reference to compare against.
            if (whole.lens == nullptr || names.lens == nullptr) {
                continue;  // an entry lensfun refuses either way
            }
            lfLens ours(*names.lens);
            ASSERT_TRUE(addCalibrationFromXml(element, ours))
                << entry.path().filename() << ": " << describe(*whole.lens);
            expectSameLens(*whole.lens, ours, entry.path().filename().string());
            ++lenses;
            // Each bool adds 0 or 1, counting lenses with any distortion, TCA or vignetting data;
            // real-focal data alone does not count.
            withData += whole.lens->CalibDistortion || whole.lens->CalibTCA || whole.lens->CalibVignetting;
        }
    }
    // The installed database is lensfun's own: well over a thousand lenses,
    // most with data.
    EXPECT_GT(lenses, 1000);
    // The checks are meaningless if the directory held few lenses or little data, so these floors
    // guard the loop itself.
    EXPECT_GT(withData, lenses / 2);
}

TEST(RawkilnLensfunCalibration, RefusesWhatItDoesNotReadAsLensfunDoes)
{
    const std::string head = "<model>Test 50mm f/2</model><mount>Test</mount><cropfactor>1</cropfactor>";
    const struct {
        const char* name;
        const char* calibration;
    } cases[] = {
        {"another element", "<crop focal=\"50\" mode=\"crop_circle\" left=\"0\" right=\"1\" top=\"0\" bottom=\"1\"/>"},
        {"unknown attribute", "<distortion model=\"poly3\" focal=\"50\" k9=\"0.1\"/>"},
        {"unknown model", "<distortion model=\"poly9\" focal=\"50\" k1=\"0.1\"/>"},
        {"entity in a value", "<tca model=\"linear\" focal=\"50\" kr=\"1&#46;0\" kb=\"1\"/>"},
        {"element with content", "<vignetting model=\"pa\" focal=\"50\" aperture=\"2\" distance=\"10\" k1=\"0\" k2=\"0\" k3=\"0\"></vignetting>"},
        {"text in the block", "text <distortion model=\"poly3\" focal=\"50\" k1=\"0.1\"/>"},
        {"unterminated value", "<distortion model=\"poly3\" focal=\"50 k1=0.1/>"},
        {"attribute without a value", "<distortion model=\"poly3\" focal/>"},
    };
    // The head has no calibration, so all three lists start null and must still be null after a
    // refusal, despite the valid poly3 record placed before the bad one.
    for (const auto& c : cases) {
        // A good record first: a refusal must not leave it half added.
        const std::string element = head + "<calibration><distortion model=\"poly3\" focal=\"35\" k1=\"0.01\"/>" +
                                    c.calibration + "</calibration>";
        Loaded names;
        // Only the head is loaded, so lensfun never sees the invalid calibration.
        load(head, names);
        ASSERT_NE(names.lens, nullptr);
        lfLens ours(*names.lens);
        EXPECT_FALSE(addCalibrationFromXml(element, ours)) << c.name;
        EXPECT_EQ(ours.CalibDistortion, nullptr) << c.name;
        EXPECT_EQ(ours.CalibTCA, nullptr) << c.name;
        EXPECT_EQ(ours.CalibVignetting, nullptr) << c.name;
    }
}

TEST(RawkilnLensfunCalibration, ReadsCommentsQuotesAndEveryTerm)
{
    const std::string head = "<model>Test 24-70mm f/4</model><mount>Test</mount><cropfactor>1.5</cropfactor>";
    // Mixes single and double quotes, a comment, attribute orders and every record kind, so the
    // reader has to handle each of them the way lensfun does.
    const std::string element =
        head +
        "<calibration>\n <!-- measured -->\n"
        " <distortion model='ptlens' focal='24' a='0.01' b='-0.02' c='0.003' />\n"
        " <distortion focal=\"70\" model=\"poly5\" k1=\"-0.1\" k2=\"0.05\"/>\n"
        " <tca model=\"poly3\" focal=\"24\" vr=\"1.0002\" cr=\"1e-4\" br=\"-2e-4\" vb=\"0.9998\" cb=\"3e-4\" bb=\"4e-4\"/>\n"
        " <tca model=\"linear\" focal=\"70\" kr=\"1.0001\" kb=\"0.9999\"/>\n"
        " <vignetting model=\"pa\" focal=\"24\" aperture=\"4\" distance=\"10\" k1=\"-0.5\" k2=\"0.2\" k3=\"-0.1\"/>\n"
        " <real-focal-length focal=\"24\" real-focal=\"23.6\"/>\n"
        "</calibration>";
    Loaded whole, names;
    load(element, whole);
    load(head, names);
    ASSERT_NE(whole.lens, nullptr);
    ASSERT_NE(names.lens, nullptr);
    lfLens ours(*names.lens);
    ASSERT_TRUE(addCalibrationFromXml(element, ours));
    expectSameLens(*whole.lens, ours, "fixture");
    // Beyond matching lensfun, these pin the term slots: cr lands in slot 2 and bb in slot 5 of a
    // poly3 TCA record, and c in slot 2 of a ptlens distortion record.
    ASSERT_EQ(records(ours.CalibTCA).size(), 2u);
    EXPECT_FLOAT_EQ(ours.CalibTCA[0]->Terms[2], 1e-4f);
    EXPECT_FLOAT_EQ(ours.CalibTCA[0]->Terms[5], 4e-4f);
    EXPECT_FLOAT_EQ(ours.CalibDistortion[0]->Terms[2], 0.003f);
}

}  // namespace

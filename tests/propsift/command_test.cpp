// SPDX-License-Identifier: GPL-3.0-or-later
// The built propsift binary: its standard output, standard error and exit
// status for the cases a host program relies on, and a robustness run over
// every real camera file of the corpus (skipped when the corpus is absent).
#include "testkit/fixture_images.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

// Result of one tool run. A status of -1 means the process did not exit normally, for example
// because a signal ended it; the corpus test counts that as a failure.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// expected-output file reads as no text at all.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Wraps the word in single quotes for the shell. Each inner quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s' and no argument can split or expand.
std::string quoted(const std::string& word)
{
    std::string q(1, '\'');
    for (const char c : word) {
        if (c == '\'')
            q.append("'\\''");
        else
            q.push_back(c);
    }
    q.push_back('\'');
    return q;
}

// Runs the binary through the shell with stdin, stdout and stderr redirected to files, then reads
// the two output files back. The default stdin of /dev/null keeps the tool from ever waiting on a
// terminal.
ToolRun runPropsift(const std::vector<std::string>& args, const std::string& input = "/dev/null")
{
    // The scratch names are fixed, so every call reuses the same two files and runs must not
    // overlap.
    const auto outPath = writeScratchFile("run.out", {});
    const auto errPath = writeScratchFile("run.err", {});
    // The 30-second limit turns a hang, such as a blocked read, into a failed status instead of a
    // stalled suite.
    std::string command("timeout 30 ");
    command.append(quoted(PROPSIFT_BINARY));
    for (const auto& arg : args) {
        command.push_back(' ');
        command.append(quoted(arg));
    }
    command.append(" <" + quoted(input) + " >");
    command.append(quoted(outPath.string()));
    command.append(" 2>");
    command.append(quoted(errPath.string()));
    // std::system returns a wait status, not the exit code, so it is decoded with the POSIX macros
    // below.
    const int raw = std::system(command.c_str());
    ToolRun run;
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    return run;
}

// With no path the tool writes usage to stderr and exits 1, with nothing on stdout.
TEST(PropsiftCommand, NoArgumentPrintsUsage)
{
    const ToolRun run = runPropsift({});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Usage: propsift <file-path>\n");
}

// A host tells failure only by status 1. Plain text, an empty file, a missing path, a directory
// and a URL-shaped argument each fail with both streams empty.
TEST(PropsiftCommand, UnreadableInputsFailSilently)
{
    const auto text = writeScratchFile("notes.txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
    const auto empty = writeScratchFile("empty.jpg", {});
    for (const std::string& path : {text.string(), empty.string(), (text.parent_path() / "absent.jpg").string(),
                                    text.parent_path().string(), std::string("http://127.0.0.1:9/x.jpg")}) {
        const ToolRun run = runPropsift({path});
        EXPECT_EQ(run.status, 1) << path;
        EXPECT_EQ(run.out, "") << path;
        EXPECT_EQ(run.err, "") << path;
    }
}

// Values are escaped and recoded. The quotes in Make stay intact through parsing, the byte 0xe9
// comes back as the UTF-8 pair c3 a9, and 4/1000 is reduced to 1/250.
TEST(PropsiftCommand, PrintsOneCompactJsonLine)
{
    const auto path = writeScratchFile("camera.jpg", minimalJpeg(32, 16));
    ASSERT_TRUE(addExif(path, {{"Exif.Image.Make", "ACME \"Pro\" \xe9"},
                               {"Exif.Photo.ExposureTime", "4/1000"},
                               {"Exif.Photo.ISOSpeedRatings", "200"}}));
    const ToolRun run = runPropsift({path.string(), "ignored", "--also-ignored"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    // The first newline is the last character, so the output is exactly one line.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "exactly one newline, at the end";
    // The first space must be the one inside "ACME \"Pro\"", right after ACME; any space between
    // keys or after a colon would come earlier.
    EXPECT_EQ(run.out.find(' '), run.out.find("ACME") + 4) << "no spaces outside strings";
    const auto json = nlohmann::json::parse(run.out);
    EXPECT_EQ(json.at("exposureTime"), "1/250");
    EXPECT_EQ(json.at("iso"), "200");
    EXPECT_EQ(json.at("make"), "ACME \"Pro\" \xc3\xa9");
    EXPECT_EQ(json.at("imgW"), "32");
    // Numbers such as imgW are printed as JSON strings too.
    for (const auto& [key, value] : json.items())
        EXPECT_TRUE(value.is_string()) << key;
    EXPECT_EQ(runPropsift({path.string()}).out, run.out) << "further arguments change nothing";
}

// What is not a regular file is refused before it is read: a FIFO without
// a writer (which would block a reader for ever), character devices, and
// standard input under its device names even when it is an image file.
// An XMP sidecar is a packet of metadata, not an image.
TEST(PropsiftCommand, StreamsDevicesAndSidecarsAreRefusedAtOnce)
{
    // This image is fed as stdin to the device-name cases, so the refusal there comes from the
    // path kind, not from unreadable content.
    const auto image = writeScratchFile("stdin.jpg", minimalJpeg(8, 8));
    const auto fifo = image.parent_path() / "no-writer.fifo";
    // mkfifo fails when the path exists, so a FIFO left by an earlier run is removed first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string xmp =
        "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
        "xmlns:exif=\"http://ns.adobe.com/exif/1.0/\" tiff:Make=\"Canon\" exif:FNumber=\"28/10\"/>"
        "</rdf:RDF></x:xmpmeta>\n<?xpacket end=\"w\"?>";
    const auto sidecar = writeScratchFile("photo.xmp", std::vector<std::uint8_t>(xmp.begin(), xmp.end()));
    struct Case {
        std::string path;
        std::string input;
    };
    const Case cases[] = {
        {fifo.string(), "/dev/null"},
        {"/dev/null", "/dev/null"},
        {"/dev/zero", "/dev/null"},
        {"/dev/stdin", image.string()},
        {"/dev/fd/0", image.string()},
        {"/proc/self/fd/0", image.string()},
        {sidecar.string(), "/dev/null"},
    };
    for (const Case& c : cases) {
        const ToolRun run = runPropsift({c.path}, c.input);
        EXPECT_EQ(run.status, 1) << c.path;
        EXPECT_EQ(run.out, "") << c.path;
        EXPECT_EQ(run.err, "") << c.path;
    }
    // As a control, the same bytes under a regular path succeed.
    EXPECT_EQ(runPropsift({image.string()}).status, 0) << "the same image by its own name";
    std::filesystem::remove(fifo);
}

// Status 0 with "{}\n": an opened image with no summary keys still counts as success, unlike the
// silent status 1 failures.
TEST(PropsiftCommand, ImageWithoutSummaryKeysGivesEmptyObject)
{
    // A PNG whose header gives no size Exiv2 accepts still opens as an image.
    const auto path = writeScratchFile("zero.png", minimalPng(0, 0));
    const ToolRun run = runPropsift({path.string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(run.err, "");
}

TEST(PropsiftCorpus, EveryFileGivesASummaryOrStatusOne)
{
    const std::filesystem::path corpus = PROPSIFT_CORPUS_DIR;
    // Only the meta folder decides the skip; raw and bad are optional and skipped one by one
    // below.
    if (!std::filesystem::is_directory(corpus / "meta"))
        GTEST_SKIP() << "no corpus at " << corpus;
    int summaries = 0;
    for (const char* folder : {"meta", "raw", "bad"}) {
        if (!std::filesystem::is_directory(corpus / folder))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(corpus / folder)) {
            const ToolRun run = runPropsift({entry.path().string()});
            const std::string name = entry.path().filename().string();
            // Any other status, such as a timeout's exit code or -1 from a signal, fails here.
            EXPECT_TRUE(run.status == 0 || run.status == 1) << name << " status " << run.status;
            EXPECT_EQ(run.err, "") << name;
            if (run.status != 0) {
                EXPECT_EQ(run.out, "") << name;
                continue;
            }
            ++summaries;
            nlohmann::json json;
            EXPECT_NO_THROW(json = nlohmann::json::parse(run.out)) << name;
            EXPECT_TRUE(json.is_object()) << name;
        }
    }
    // At least one file must summarise, so a build that refuses everything cannot pass.
    EXPECT_GT(summaries, 0);
}

TEST(PropsiftCorpus, RawSizesAreTheFullDevelopedSize)
{
    const std::filesystem::path raw = std::filesystem::path(PROPSIFT_CORPUS_DIR) / "raw";
    if (!std::filesystem::is_directory(raw))
        GTEST_SKIP() << "no corpus RAW folder";
    const auto expected = std::filesystem::path(PROPSIFT_CORPUS_DIR) / "expected";
    for (const auto& entry : std::filesystem::directory_iterator(raw)) {
        const std::string name = entry.path().filename().string();
        // A RAW file without an expected file, or without an "Output size:" line in it, is
        // skipped.
        const std::string identify = slurp(expected / (name + ".raw-identify.txt"));
        const auto at = identify.find("Output size:");
        if (at == std::string::npos)
            continue;
        unsigned width = 0, height = 0;
        // Both numbers must parse from the "W x H" form, e.g. "Output size: 6000 x 4000" gives
        // 6000 and 4000.
        ASSERT_EQ(std::sscanf(identify.c_str() + at, "Output size: %u x %u", &width, &height), 2) << name;
        const ToolRun run = runPropsift({entry.path().string()});
        ASSERT_EQ(run.status, 0) << name;
        const auto json = nlohmann::json::parse(run.out);
        // value() with a default of "" makes a missing key compare as an empty string instead of
        // throwing.
        EXPECT_EQ(json.value("imgW", ""), std::to_string(width)) << name;
        EXPECT_EQ(json.value("imgH", ""), std::to_string(height)) << name;
    }
}

} // namespace

// Which file a plug-in path leads the stand-in host to: a bundle's
// Info.plist read safely, and every way a bundle can be wrong named.

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "standin/plugin_bundle.h"
#include "support/temp_folder.h"

namespace {

using standin::bundleExecutableOf;
using standin::resolvePluginFile;

// Splices afterKey directly behind the closing key tag, so a case controls both the white space
// and the element that follows. The CFBundleName entry comes first on purpose: code that took the
// first string in the file would return "Quillmark" with a capital Q and fail the comparison with
// "quillmark".
std::string plistWith(const std::string& afterKey) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleName</key>\n\t<string>Quillmark</string>\n"
           "\t<key>CFBundleExecutable</key>" +
           afterKey + "\n</dict>\n</plist>\n";
}

// One row of a table that expectRead runs. A row with a name expects success and leaves says null.
// A row without a name must set says, because it is passed to std::string::find, which may not be
// given a null pointer.
struct PlistCase {
    const char* what;
    std::string plist;
    const char* name;  // null: refused, with `says` in the reason
    const char* says;
};

// Taking the table by reference to array lets the compiler deduce N, so a row can be added without
// keeping a count in step.
template <std::size_t N>
void expectRead(const PlistCase (&cases)[N]) {
    for (const auto& c : cases) {
        // The starting text is a marker: a refusal has to leave the caller's name as it was, and
        // this shows whether a half-read value leaked out.
        std::string name = "unchanged", error;
        const bool ok = bundleExecutableOf(c.plist, name, error);
        if (c.name != nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            EXPECT_EQ(name, c.name) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what << " gave '" << name << "'";
            EXPECT_EQ(name, "unchanged") << c.what;
            // A fragment is enough here, so the wording around it may change without breaking the
            // table.
            EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        }
    }
}

TEST(BundleExecutable, TheShippedInfoPlistNamesTheModule) {
    std::ifstream in(QM_BUNDLE_PLIST, std::ios::binary);
    // Stops the test with the path in the message when the file cannot be opened; otherwise an
    // empty text would be reported as a faulty property list.
    ASSERT_TRUE(in) << QM_BUNDLE_PLIST;
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function called text instead of reading the stream.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name, error;
    ASSERT_TRUE(bundleExecutableOf(text, name, error)) << error;
    EXPECT_EQ(name, "quillmark");
}

TEST(BundleExecutable, ReadsTheStringOrSaysWhatIsWrong) {
    // The rows come in near pairs that fix where the limits lie. "quill..mark" is accepted but
    // ".." is refused, so dots matter when they are the whole name, not when they are part of it.
    // The slash written as &#47; is refused as an entity instead of being decoded, so it cannot
    // slip past the check for plain names. The long name has 256 characters, one more than the 255
    // that Linux file systems usually allow.
    const PlistCase cases[] = {
        {"tab and newline before the string", plistWith("\n\t<string>quillmark</string>"),
         "quillmark", nullptr},
        {"the predefined entities", plistWith("<string>a&amp;b &lt;&gt;&quot;&apos;</string>"),
         "a&b <>\"'", nullptr},
        {"dots inside a name", plistWith("<string>quill..mark</string>"), "quill..mark", nullptr},
        {"no such key", "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>",
         nullptr, "no CFBundleExecutable key"},
        {"empty element", plistWith("<string/>"), nullptr, "is empty"},
        {"empty string", plistWith("<string></string>"), nullptr, "is empty"},
        {"not a string", plistWith("<integer>3</integer>"), nullptr, "not followed by a <string>"},
        {"unclosed string", plistWith("<string>quillmark"), nullptr, "not closed"},
        {"parent folder", plistWith("<string>..</string>"), nullptr, "names no file"},
        {"this folder", plistWith("<string>.</string>"), nullptr, "names no file"},
        {"path upwards", plistWith("<string>../../../bin/sh</string>"), nullptr,
         "not a plain file name"},
        {"absolute path", plistWith("<string>/usr/lib/libc.so.6</string>"), nullptr,
         "not a plain file name"},
        {"slash spelled as a character reference", plistWith("<string>..&#47;x</string>"), nullptr,
         "entity other than"},
        {"a stray ampersand", plistWith("<string>a&b</string>"), nullptr, "entity other than"},
        {"newline inside the name", plistWith("<string>quill\nmark</string>"), nullptr,
         "control character"},
        {"longer than a file name", plistWith("<string>" + std::string(256, 'q') + "</string>"),
         nullptr, "names no file"},
        {"binary property list", std::string("bplist00\xd1\x01\x02", 11), nullptr,
         "binary property list"},
        {"markup inside the string", plistWith("<string>quill<b/>mark</string>"), nullptr,
         "holds markup"},
    };
    expectRead(cases);
}

// What counts is the one key of the top-level dictionary as an XML reader
// sees it: not a key in a comment, nor one of a nested dictionary.
TEST(BundleExecutable, OnlyTheTopLevelKeyCounts) {
    const std::string head = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n";
    const std::string tail = "</dict>\n</plist>\n";
    const std::string real = "<key>CFBundleExecutable</key><string>quillmark</string>\n";
    // The decoy carries a different value from the real entry, so the name that comes back tells
    // which of the two keys was read.
    const std::string decoy = "<key>CFBundleExecutable</key><string>decoy</string>";
    // Nesting has to be counted both ways: <dict/> must not add a level, and after two closing
    // tags the real key must be back at the top level. In the last row, a reader that took the
    // <!-- inside the CDATA text for a comment would skip on to the --> near the end and lose the
    // real key. The expected answer is a refusal of CDATA, even though it stands in the string of
    // another key.
    const PlistCase cases[] = {
        {"a commented-out key first", head + "<!-- " + decoy + " -->\n" + real + tail, "quillmark",
         nullptr},
        {"only a commented-out key", head + "<!--\n" + decoy + "\n-->\n" + tail, nullptr,
         "no CFBundleExecutable key"},
        {"a comment inside the string",
         head + "<key>CFBundleExecutable</key><string>quill<!-- x -->mark</string>" + tail,
         "quillmark", nullptr},
        {"a comment between key and string",
         head + "<key>CFBundleExecutable</key> <!-- the module --> <string>quillmark</string>" +
             tail,
         "quillmark", nullptr},
        {"a nested dictionary's key first",
         head + "<key>Sub</key><dict>" + decoy + "</dict>\n" + real + tail, "quillmark", nullptr},
        {"a nested key and an empty dictionary before the real one",
         head + "<key>E</key><dict/><key>Sub</key><dict><key>D</key><dict>" + decoy +
             "</dict></dict>" + real + tail,
         "quillmark", nullptr},
        {"only a nested dictionary's key", head + "<key>Sub</key><dict>" + decoy + "</dict>" + tail,
         nullptr, "no CFBundleExecutable key"},
        {"a dictionary inside an array",
         head + "<key>List</key><array><dict>" + decoy + "</dict></array>" + tail, nullptr,
         "no CFBundleExecutable key"},
        {"a key outside any dictionary", "<plist>" + decoy + "</plist>", nullptr,
         "no CFBundleExecutable key"},
        {"the key twice", head + real + decoy + tail, nullptr, "names CFBundleExecutable twice"},
        {"a stray closing tag", head + "</array>" + real + tail, nullptr,
         "</array> closes nothing"},
        {"an unclosed comment", head + "<!-- " + real + tail, nullptr,
         "comment that is not closed"},
        {"the name as CDATA",
         head + "<key>CFBundleExecutable</key><string><![CDATA[quillmark]]></string>" + tail,
         nullptr, "CDATA section"},
        {"CDATA hiding a comment opener",
         head + "<key>Note</key><string><![CDATA[<!--]]></string>" + real + "<!-- -->" + tail,
         nullptr, "CDATA section"},
    };
    expectRead(cases);
}

// A bundle folder in a private temporary folder; the executable is any
// regular file, since resolving loads nothing.
class ResolvePlugin : public ::testing::Test {
protected:
    // Builds the empty folder skeleton; each test adds the files it needs. mkdir makes one level
    // at a time, so parents come first. A failed ASSERT here keeps the test body from running on a
    // half-made bundle.
    void SetUp() override {
        ASSERT_TRUE(folder_.made());
        dir_ = folder_.path();
        bundle_ = dir_ + "/quillmark.vst";
        ASSERT_EQ(::mkdir(bundle_.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((bundle_ + "/Contents").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((bundle_ + "/Contents/MacOS").c_str(), 0700), 0);
    }

    // Creates or replaces a file, named relative to the bundle; its folder must exist already. The
    // stream is a temporary that closes at the end of the statement, so the text is on disk before
    // the caller goes on.
    void write(const std::string& relative, const std::string& text) {
        std::ofstream(bundle_ + "/" + relative, std::ios::binary) << text;
    }

    // GoogleTest constructs a new fixture for each test, so no test sees files that another one
    // left behind.
    testtmp::TempFolder folder_{"qm-bundle-test"};
    std::string dir_, bundle_;
};

TEST_F(ResolvePlugin, AModuleFileIsLoadedAsGiven) {
    write("Contents/MacOS/quillmark", "module");
    // The second path does not exist and the third is a device, yet both come back unchanged:
    // outside a bundle, the resolver checks neither existence nor file type. The literal is
    // wrapped in std::string because a braced list in a range-for needs elements of one type.
    for (const std::string& path :
         {bundle_ + "/Contents/MacOS/quillmark", dir_ + "/none.so", std::string("/dev/null")}) {
        std::string file, error;
        EXPECT_TRUE(resolvePluginFile(path, file, error)) << path << ": " << error;
        EXPECT_EQ(file, path);
    }
}

TEST_F(ResolvePlugin, ABundleLeadsToItsExecutable) {
    write("Contents/Info.plist", plistWith("<string>quillmark</string>"));
    write("Contents/MacOS/quillmark", "module");
    // One or two trailing slashes must give the same result as none; the expected path has a
    // single slash before Contents.
    for (const std::string& path : {bundle_, bundle_ + "/", bundle_ + "//"}) {
        std::string file, error;
        ASSERT_TRUE(resolvePluginFile(path, file, error)) << path << ": " << error;
        EXPECT_EQ(file, bundle_ + "/Contents/MacOS/quillmark") << path;
    }
}

TEST_F(ResolvePlugin, AWrongBundleIsRefusedNamingThePath) {
    const std::string plist = bundle_ + "/Contents/Info.plist";
    const std::string exe = bundle_ + "/Contents/MacOS/quillmark";
    // arrange is a plain function pointer, so its lambdas cannot capture anything and receive both
    // paths as arguments. says is a std::string because most of the expected texts are built from
    // those paths.
    const struct {
        const char* what;
        void (*arrange)(const std::string& plist, const std::string& exe);
        std::string says;
    } cases[] = {
        {"no Info.plist", [](const std::string&, const std::string&) {},
         "cannot read '" + plist + "': No such file or directory"},
        {"Info.plist is a folder",
         [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); },
         "cannot read '" + plist + "': not a regular file"},
        {"Info.plist is a FIFO (must not block)",
         [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); },
         "cannot read '" + plist + "': not a regular file"},
        {"Info.plist leads to a device",
         [](const std::string& p, const std::string&) { (void)::symlink("/dev/null", p.c_str()); },
         "cannot read '" + plist + "': not a regular file"},
        {"Info.plist too large",
         [](const std::string& p, const std::string&) {
             // The valid document comes first and the padding alone fills the whole limit, so the
             // file exceeds it by the length of the document. Code that read just the first part
             // would find a good name, so the refusal has to come from the size.
             std::ofstream(p) << plistWith("<string>quillmark</string>")
                              << std::string(standin::kMaxInfoPlistBytes, ' ');
         },
         "cannot read '" + plist + "': larger than 64 KiB"},
        {"no key", [](const std::string& p, const std::string&) { std::ofstream(p) << "<plist/>"; },
         "'" + plist + "' does not say what to load: it has no CFBundleExecutable key"},
        {"escaping name",
         [](const std::string& p, const std::string&) {
             // Seen from Contents/MacOS this name leads to the Info.plist just written, which
             // exists. The refusal therefore rests on the form of the name, not on a missing file.
             std::ofstream(p) << plistWith("<string>../Info.plist</string>");
         },
         "does not say what to load: its CFBundleExecutable '../Info.plist' is not a plain"},
        {"no executable",
         [](const std::string& p, const std::string&) {
             std::ofstream(p) << plistWith("<string>quillmark</string>");
         },
         "'" + exe + "', the CFBundleExecutable of '" + plist + "': No such file or directory"},
        {"executable is a folder",
         [](const std::string& p, const std::string& e) {
             std::ofstream(p) << plistWith("<string>quillmark</string>");
             ::mkdir(e.c_str(), 0700);
         },
         "'" + exe + "' is not a regular file"},
        {"executable is a FIFO (never handed to dlopen)",
         [](const std::string& p, const std::string& e) {
             // Opening a FIFO for reading normally waits for a writer, and there is none here, so
             // a resolver that opened it that way would hang the test.
             std::ofstream(p) << plistWith("<string>quillmark</string>");
             ::mkfifo(e.c_str(), 0600);
         },
         "'" + exe + "' is not a regular file"},
    };
    for (const auto& c : cases) {
        // Each row may leave a folder, a FIFO or a link behind. mkdir, mkfifo and symlink fail on
        // a name in use, and after the device row an ofstream would write through the link into
        // /dev/null, so both places are emptied first. rm removes the link itself, not what it
        // leads to.
        std::system(("rm -rf '" + plist + "' '" + exe + "'").c_str());
        c.arrange(plist, exe);
        std::string file = "unchanged", error;
        EXPECT_FALSE(resolvePluginFile(bundle_, file, error)) << c.what;
        EXPECT_EQ(file, "unchanged") << c.what;
        // Searching backwards from position 0 can match nowhere but at the start, so this checks
        // that the message begins with the bundle's path.
        EXPECT_EQ(error.rfind("'" + bundle_ + "': ", 0), 0u) << c.what << ": " << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
    }
}

// Links are followed to where they lead: within Contents/MacOS, or through a
// link to the whole bundle, that is the bundle's executable; anywhere else it
// is not, however the path reads.
TEST_F(ResolvePlugin, LinksMayNotLeadOutOfContentsMacOS) {
    const std::string macos = bundle_ + "/Contents/MacOS";
    const std::string outside = dir_ + "/outside";
    // A relative target is resolved from the folder that holds the link, not from the temporary
    // folder. From quillmark.vst/Contents/MacOS, "../../../outside/quillmark" climbs through
    // Contents and quillmark.vst to the temporary folder and then enters outside. The links placed
    // higher up need fewer steps.
    const struct {
        const char* what;
        const char* link;    // made in the temporary folder, relative to it
        const char* target;  // what the link holds
        const char* load;    // the plug-in path given, relative to the temporary folder
        const char* says;    // null: accepted
    } cases[] = {
        {"the executable links to a file beside it", "quillmark.vst/Contents/MacOS/quillmark",
         "quillmark-1.0", "quillmark.vst", nullptr},
        {"the bundle is reached through a link", "link.vst", "quillmark.vst", "link.vst", nullptr},
        {"the executable links out of the bundle", "quillmark.vst/Contents/MacOS/quillmark",
         "../../../outside/quillmark", "quillmark.vst",
         "which is not in the bundle's Contents/MacOS"},
        {"the executable links to the bundle's Contents", "quillmark.vst/Contents/MacOS/quillmark",
         "../Info.plist", "quillmark.vst", "which is not in the bundle's Contents/MacOS"},
        {"Contents/MacOS links out of the bundle", "quillmark.vst/Contents/MacOS", "../../outside",
         "quillmark.vst", "which is not in the bundle's Contents/MacOS"},
        {"Contents links out of the bundle", "quillmark.vst/Contents", "../outside",
         "quillmark.vst", "which is not in the bundle's Contents/MacOS"},
    };
    for (const auto& c : cases) {
        std::system(("rm -rf '" + bundle_ + "' '" + outside + "' '" + dir_ + "/link.vst'").c_str());
        // The order matters, since a folder's parent must exist before it. outside/MacOS is there
        // for the row in which Contents itself links to outside.
        for (const std::string& d :
             {bundle_, bundle_ + "/Contents", macos, outside, outside + "/MacOS"})
            ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
        const std::string plist = plistWith("<string>quillmark</string>");
        // outside gets a valid Info.plist too, so a redirected Contents still names an executable
        // and the refusal comes from its location.
        for (const std::string& d : {bundle_ + "/Contents", outside}) {
            std::ofstream(d + "/Info.plist") << plist;
        }
        // Whichever way a link leads out, a regular file is waiting there, so a missing file
        // cannot be the cause of a refusal.
        for (const std::string& f :
             {macos + "/quillmark-1.0", outside + "/quillmark", outside + "/MacOS/quillmark"}) {
            std::ofstream(f) << "module";
        }
        const std::string link = dir_ + "/" + c.link;
        // symlink does not replace an existing name, so the folder or file made above has to give
        // way first.
        std::system(("rm -rf '" + link + "'").c_str());
        ASSERT_EQ(::symlink(c.target, link.c_str()), 0) << c.what;
        // Skipped when the executable is itself the link, because the stream would follow it: in
        // the "../Info.plist" row it would overwrite the property list with "module".
        if (link != macos + "/quillmark") std::ofstream(macos + "/quillmark") << "module";

        const std::string path = dir_ + "/" + c.load;
        std::string file = "unchanged", error;
        const bool ok = resolvePluginFile(path, file, error);
        if (c.says == nullptr) {
            EXPECT_TRUE(ok) << c.what << ": " << error;
            // The accepted path is the one spelled by the caller, not the resolved one: link.vst
            // stays link.vst, and quillmark is not replaced by quillmark-1.0.
            EXPECT_EQ(file, path + "/Contents/MacOS/quillmark") << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what << " gave '" << file << "'";
            EXPECT_EQ(file, "unchanged") << c.what;
            EXPECT_EQ(error.rfind("'" + path + "': ", 0), 0u) << c.what << ": " << error;
            EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        }
    }
}

}  // namespace

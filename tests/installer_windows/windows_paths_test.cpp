// The Windows stub's rules for output names and shortcut names: where a name goes, and which names
// are refused before anything is written.

#include <gtest/gtest.h>

#include <string>

#include "stub.h"

namespace pondrel::winstub {
namespace {

// Runs tables of names through the stub's path, shortcut and text functions and compares each
// answer with a fixed one. The path tests start from the folders set here, which lie on different
// drives so that a result shows which of them was used. Each call builds a new Places, so a test
// may change its copy without touching the others.
Places TestPlaces() {
    Places places;
    places.cwd = "D:\\work\\here";
    places.profile = "C:\\users\\pat";
    return places;
}

// The name is UTF-8 and the expected path is wide, so the test converts the result with Wide
// before comparing.
struct Placed {
    const char* name;
    const wchar_t* path;
};

const Placed kPlaced[] = {
    {"c:\\Program Files\\Demo\\demo.exe", L"c:\\Program Files\\Demo\\demo.exe"},
    {"C:/mixed/./slashes//a.txt", L"C:\\mixed\\slashes\\a.txt"},
    {"docs\\readme.txt", L"D:\\work\\here\\docs\\readme.txt"},
    {"plain.txt", L"D:\\work\\here\\plain.txt"},
    {"\\top\\a.txt", L"D:\\top\\a.txt"},
    {"~\\Documents\\a.txt", L"C:\\users\\pat\\Documents\\a.txt"},
    {"~/a.txt", L"C:\\users\\pat\\a.txt"},
    {"dir\\~x.txt", L"D:\\work\\here\\dir\\~x.txt"},
    {"caf\xC3\xA9\\na\xC3\xAFve.txt", L"D:\\work\\here\\caf\u00E9\\na\u00EFve.txt"},
    {"console.txt", L"D:\\work\\here\\console.txt"},
    {"com10.txt", L"D:\\work\\here\\com10.txt"},
};

TEST(InstallPath, PlacesNamesAsWindowsReadsThem) {
    for (const Placed& c : kPlaced)
        EXPECT_EQ(Wide(InstallPath(c.name, TestPlaces())), std::wstring(c.path)) << c.name;
}

// An empty comment mark carries on the reason given above it.
const char* const kRefused[] = {
    "c:file.txt",                // a drive without its folder
    "c:",                        //
    "a\\..\\b.txt",              // leads out of its folder
    "..\\b.txt",                 //
    "dir\\a:b.txt",              // a ':' past the drive (another drive, or a data stream)
    "a<b.txt",                   // characters Windows refuses
    "a>b.txt",                   //
    "a\"b.txt",                  //
    "a|b.txt",                   //
    "a?b.txt",                   //
    "a*b.txt",                   //
    "nul",                       // device names, also with an extension, in any case
    "dir\\NUL.txt",              //
    "Con",                       //
    "aux.log",                   //
    "com1",                      //
    "LPT9.txt",                  //
    "conin$",                    //
    "x.",                        // a trailing dot or space, which Windows drops
    "dir \\a.txt",               //
    "a.txt ",                    //
    "tab\there.txt",             // a control byte
    "~",                         // names no file
    "dir\\",                     //
    "",                          //
    "\\\\server\\share\\a.txt",  // a network path
    "//server/share/a.txt",      //
    "\xFF\xFE.txt",              // not UTF-8
};

TEST(InstallPath, RefusesWhatWindowsWouldNotKeepAsWritten) {
    for (const char* name : kRefused) {
        // Catching by hand lets one call check both the kind and the message of the error.
        try {
            const std::string path = InstallPath(name, TestPlaces());
            // Reached only if no error was thrown; the failure is not fatal, so the remaining
            // names are still tried.
            ADD_FAILURE() << "placed \"" << name << "\" at " << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.Kind(), ErrorKind::Refused) << name;
            EXPECT_NE(std::string(e.what()).find("nothing installed"), std::string::npos) << name;
        }
    }
}

TEST(InstallPath, NamesInTheProfileOrTheCurrentFolderNeedThem) {
    // No folder is filled in, so only the name with its own drive can be placed.
    Places places;
    EXPECT_THROW(InstallPath("~\\a.txt", places), ERefused);
    EXPECT_THROW(InstallPath("a.txt", places), ERefused);
    EXPECT_EQ(InstallPath("c:\\a.txt", places), "c:\\a.txt");
}

TEST(Rooted, DropsTheDriveBelowTheRoot) {
    Places places = TestPlaces();
    // The root replaces the drive: c:\Program Files becomes E:\stage\Program Files.
    places.root = "E:\\stage";
    EXPECT_EQ(Rooted("c:\\Program Files\\a.exe", places), "E:\\stage\\Program Files\\a.exe");
    places.root.clear();
    EXPECT_EQ(Rooted("c:\\a.txt", places), "c:\\a.txt");
}

TEST(ShortcutFile, BackslashesMakeFoldersAndBadPartsAreRefused) {
    EXPECT_EQ(ShortcutFile("Demo"), "Demo.lnk");
    EXPECT_EQ(ShortcutFile("Pondrel\\Demo Readme"), "Pondrel\\Demo Readme.lnk");
    // A refusal is an empty result here, not an exception as in InstallPath.
    for (const char* bad : {"", "..\\up", "a\\..\\b", "con", "a:b", "x.", "a?"})
        EXPECT_TRUE(ShortcutFile(bad).empty()) << bad;
    // A trailing backslash is dropped here, while InstallPath refuses it.
    EXPECT_EQ(ShortcutFile("sub\\"), "sub.lnk");
}

TEST(IsProgram, ByExtensionInAnyCase) {
    for (const char* yes : {"a.exe", "B.EXE", "c.com", "d.Bat", "e.cmd", "c:\\dir.x\\f.exe"})
        EXPECT_TRUE(IsProgram(yes)) << yes;
    // Only the last extension of the last part counts, and a bare .exe has no name before it.
    for (const char* no : {"a.txt", "exe", "a.exe.txt", "a.ps1", "a.lnk", ".exe", "c:\\x.exe\\f"})
        EXPECT_FALSE(IsProgram(no)) << no;
}

TEST(Text, Utf8AndUtf16RoundTrip) {
    // Characters of two, three and four bytes; the last needs the surrogate pair D83D DE00 in
    // UTF-16.
    const std::string text = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(Wide(text), L"caf\u00E9 \u20AC \U0001F600");
    EXPECT_EQ(Narrow(Wide(text)), text);
    EXPECT_EQ(Wide(""), L"");
}

}  // namespace
}  // namespace pondrel::winstub

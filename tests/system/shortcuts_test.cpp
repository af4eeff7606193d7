/*
 * Tests the Linux shortcut layer: quoting of arguments for a desktop entry's Exec line, escaping
 * of key values, desktop launchers and their applications-menu copies, finding the desktop folder
 * from user-dirs.dirs, cleaning shortcut names, and moving files to the trash. ScopedHome gives
 * each test its own home folder, so every expected path is built below it. Launchers are checked
 * by their exact text and with desktop-file-validate. The launcher test also starts each entry
 * through gio to see the arguments the program really receives. MapShortcutTest adds an HTTPS
 * server, set as the deployment, for icon downloads.
 */
#include "system/shortcuts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "config/deployment.h"
#include "support/https_server.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "system/desktop_entry.h"
#include "system/icon.h"
#include "system/registry.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::ReadFile;
using testing::RunProgram;
using testing::ScopedHome;
using testing::WriteFile;

// A nonzero exit from desktop-file-validate fails the test and prints the tool's output after the
// path.
void ExpectValid(const fs::path& entry) {
  auto result = RunProgram({"desktop-file-validate", entry.string()});
  EXPECT_EQ(result.exitCode, 0) << entry << ": " << result.output;
}

// Plain arguments stay bare. A space, quote, backslash, dollar, backtick, quote-and-semicolon, an
// empty string or a URL like the one below brings double quotes. Inside those quotes, each quote,
// backslash, dollar and backtick gets a backslash. "%" is doubled whether the argument is quoted
// or not, so it is never read as a field code.
TEST(DesktopEntry, ExecQuoting) {
  struct Row {
    std::string argument, quoted;
  } rows[] = {
      {"/opt/a/Editor.exe", "/opt/a/Editor.exe"},
      {"/opt/my games/Editor.exe", "\"/opt/my games/Editor.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"100%", "100%%"},
      {"50% off", "\"50%% off\""},
      {"C:\\dir\\x", "\"C:\\\\dir\\\\x\""},
      {"$HOME`id`", "\"\\$HOME\\`id\\`\""},
      {"a'b;c", "\"a'b;c\""},
      {"", "\"\""},
      {"vellarena://viewmap?Z2FtZT0x", "\"vellarena://viewmap?Z2FtZT0x\""},
      {"--customgame=42", "--customgame=42"},
  };
  for (const Row& row : rows) EXPECT_EQ(QuoteExecArgument(row.argument), row.quoted);
  // In the file, every backslash of the command line is escaped once more.
  EXPECT_EQ(EscapeDesktopValue(ExecCommandLine({"/a b", "C:\\x"})), "\"/a b\" \"C:\\\\\\\\x\"");
  // A leading space is written as \s and a newline as \n, so the value stays on its one key line.
  EXPECT_EQ(EscapeDesktopValue(" lead\nline"), "\\slead\\nline");
}

// The expected text shows the two layers of escaping. Arguments are first quoted for Exec, then
// the whole line is escaped once more as a value. So the argument's single backslash in C:\x
// becomes four in the file, and its \" becomes \\". Keys come in the order Type, Name, Comment,
// Exec, Icon.
TEST(Shortcuts, LauncherOnTheDesktopAndInTheMenu) {
  ScopedHome home;
  fs::create_directories(home.home() / "Desktop");
  const std::string target = (home.home() / "my apps/Plat form.exe").string();
  // The name is kept as given, non-ASCII text and spaces included, with ".desktop" added in the
  // Desktop folder.
  const std::string link = DesktopLinkPath("Q7编辑器 2.0");
  EXPECT_EQ(link, (home.home() / "Desktop/Q7编辑器 2.0.desktop").string());
  ASSERT_TRUE(CreateShortcut(target, link, "The \"best\" editor", "50% \"off\" C:\\x $y",
                             (home.home() / "i.ico").string()));
  const std::string text = ReadFile(link);
  EXPECT_EQ(text,
            "[Desktop Entry]\nType=Application\nName=Q7编辑器 2.0\n"
            "Comment=The \"best\" editor\nExec=\"" +
                target + "\" \"50%% \\\\\"off\\\\\" C:\\\\\\\\x \\\\$y\"\nIcon=" +
                (home.home() / "i.ico").string() + "\n");
  // The permission bits of the desktop launcher must be exactly 0755.
  struct stat info {};
  ASSERT_EQ(::stat(link.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // The menu copy under .local/share/applications holds the same text as the desktop launcher.
  const fs::path menu = home.home() / ".local/share/applications/Q7编辑器 2.0.desktop";
  EXPECT_EQ(ReadFile(menu), text);
  ExpectValid(link);
  ExpectValid(menu);
  // Replaced on the second call; no description or icon leaves the keys out.
  ASSERT_TRUE(CreateShortcut("/opt/x", link));
  EXPECT_EQ(ReadFile(link), "[Desktop Entry]\nType=Application\nName=Q7编辑器 2.0\nExec=/opt/x\n");
}

TEST(Shortcuts, FailsWithoutADesktopFolderOrAName) {
  ScopedHome home;
  // With no Desktop folder the call fails, and no menu copy is left behind either.
  EXPECT_FALSE(CreateShortcut("/opt/x", DesktopLinkPath("a")));
  EXPECT_FALSE(fs::exists(home.home() / ".local/share/applications/a.desktop"));
  fs::create_directories(home.home() / "Desktop");
  // A name holding "/" or an empty name gives an empty link path, and an empty link or empty
  // target makes CreateShortcut fail.
  EXPECT_EQ(DesktopLinkPath("a/b"), "");
  EXPECT_EQ(DesktopLinkPath(""), "");
  EXPECT_FALSE(CreateShortcut("/opt/x", ""));
  EXPECT_FALSE(CreateShortcut("", DesktopLinkPath("a")));
}

TEST(Shortcuts, DesktopFolderFromUserDirs) {
  ScopedHome home;
  // Without user-dirs.dirs the desktop folder is home/Desktop.
  EXPECT_EQ(DesktopFolder(), (home.home() / "Desktop").string());
  const fs::path dirs = home.home() / ".config/user-dirs.dirs";
  WriteFile(
      dirs,
      "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // Comment lines and other keys are skipped, and $HOME in XDG_DESKTOP_DIR expands to the home
  // folder.
  EXPECT_EQ(DesktopFolder(), (home.home() / "Schreibtisch").string());
  WriteFile(dirs, "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
  EXPECT_EQ(DesktopFolder(), "/srv/desk");
  // A relative XDG_DESKTOP_DIR is not used, so the result falls back to home/Desktop.
  WriteFile(dirs, "XDG_DESKTOP_DIR=\"relative/desk\"\n");
  EXPECT_EQ(DesktopFolder(), (home.home() / "Desktop").string());
}

TEST(Shortcuts, NameCleaningAndIconUrl) {
  const struct {
    std::string name, cleaned;
  } names[] = {
      {"a\\b/c:d*e?f\"g<h>i|j", "abcdefghij"},
      {"../../.config/autostart/evil", "configautostartevil"},
      {"..\\..\\x", "x"},
      {".hidden", "hidden"},
      {"...", ""},
      {"v1.0.", "v1.0."},
  };
  for (const auto& n : names) EXPECT_EQ(CleanShortcutName(n.name), n.cleaned) << n.name;
  // DesktopLinkPath refuses a name starting with a dot with an empty path, rather than cleaning
  // it.
  for (const char* hidden : {".x", "..", "."}) EXPECT_EQ(DesktopLinkPath(hidden), "") << hidden;
  // The fop=imageView query is joined with "?" when the URL has none, and with "&" after an
  // existing query.
  EXPECT_EQ(IconUrlAsPng("https://i/x.png"), "https://i/x.png?fop=imageView/0/w/99999/f/png");
  EXPECT_EQ(IconUrlAsPng("https://i/x?v=1"), "https://i/x?v=1&fop=imageView/0/w/99999/f/png");
}

// Each kind of launcher for a program in a folder whose name holds "%", spaces, quotes,
// shell characters and non-ASCII text: valid, and GLib's launcher starts the program with
// exactly its path and arguments.
TEST(Launchers, AFolderNameWithPercentQuotesAndNonAsciiStartsTheProgram) {
  ScopedHome home;
  fs::create_directories(home.home() / "Desktop");
  // The last folder name looks like Exec field codes, so a path escaped wrongly would be expanded
  // by the launcher.
  for (const std::string folder :
       {"100% \"Vell\" 'arena' 游戏 $HOME `id` \\x", "50%off", "%u %f"}) {
    SCOPED_TRACE(folder);
    const fs::path dir = home.home() / folder;
    const std::string program = (dir / "Launcher.exe").string();
    // The program writes the arguments it was started with beside itself.
    WriteFile(program,
              "#!/bin/sh\nout=\"$(dirname \"$0\")/args\"\n"
              "printf '%s\\n' \"$0\" \"$@\" >\"$out.new\" && mv \"$out.new\" \"$out\"\n");
    // owner_all makes the script executable for its owner, which launching needs.
    fs::permissions(program, fs::perms::owner_all);
    const std::string argument = "--customgame=100% \"x\"";

    // The URL handler and autostart entries written here are found again below through
    // UrlHandlerEntryPath and AutostartEntryPath.
    RegisterUrlProtocol("q7editor", "", program);
    SetAutorunValue("Torvex Platform", program, argument);
    // Field codes exist only in Exec: the icon's path keeps its "%" as it is.
    const std::string icon = (dir / "i.ico").string();
    ASSERT_TRUE(CreateShortcut(program, DesktopLinkPath("Map"), "", argument, icon));
    // Icon is only value-escaped, so its text equals EscapeDesktopValue of the path.
    EXPECT_NE(ReadFile(DesktopLinkPath("Map")).find("\nIcon=" + EscapeDesktopValue(icon) + "\n"),
              std::string::npos);
    const struct {
      std::string entry;
      std::vector<std::string> launchArgs;
      std::string expected;
    } launchers[] = {
        {DesktopLinkPath("Map"), {}, program + "\n" + argument + "\n"},
        {AutostartEntryPath("Torvex Platform"), {}, program + "\n" + argument + "\n"},
        {UrlHandlerEntryPath("q7editor"),
         {"q7editor://open?id=1%202"},
         program + "\nq7editor://open?id=1%202\n"},
    };
    for (const auto& launcher : launchers) {
      SCOPED_TRACE(launcher.entry);
      ExpectValid(launcher.entry);
      // Removing the last run's file keeps the wait below from passing on a stale result.
      fs::remove(dir / "args");
      std::vector<std::string> argv{"gio", "launch", launcher.entry};
      argv.insert(argv.end(), launcher.launchArgs.begin(), launcher.launchArgs.end());
      const auto launch = RunProgram(argv);
      ASSERT_EQ(launch.exitCode, 0) << launch.output;
      // The test polls every 20 ms, for up to 30 s, until the program has written its file. The
      // script renames args.new into place, so the file is never seen half-written.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!fs::exists(dir / "args") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(fs::exists(dir / "args")) << "the program was not started within 30 s";
      // The first line is $0, the program's path. Each argument follows on its own line, and the
      // URL keeps its %20 untouched.
      EXPECT_EQ(ReadFile(dir / "args"), launcher.expected);
    }
  }
}

// Points the deployment at this test's HTTPS server for icon downloads and restores the previous
// one afterwards. installDir_ ends in "/", so tests append file names directly.
class MapShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetDeployment();
    SetDeployment(testing::DeploymentFor(server_));
    fs::create_directories(home_.home() / "Desktop");
    installDir_ = (home_.home() / "vell arena").string() + "/";
  }
  void TearDown() override { SetDeployment(saved_); }

  // Encodes a 2x2, 32-bit image and dereferences the result, so encoding must succeed.
  static std::string SmallPng() {
    IconImage image;
    image.width = image.height = 2;
    image.bitsPerPixel = 32;
    image.pixels = {1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 255, 10, 11, 12, 255};
    image.transparent = {0, 1, 0, 0};
    return *EncodePng(image);
  }
  fs::path Desktop(const std::string& name) {
    return home_.home() / "Desktop" / (name + ".desktop");
  }

  ScopedHome home_;
  HttpsServer server_;
  Deployment saved_;
  std::string installDir_;
};

// The map's iconUrl is rewritten in place to the PNG form, and exactly that query reaches the
// server once. The icon is stored as temp/ico/<map id>.ico under the install folder, and its six
// header bytes are checked. With the last field true, Exec runs Platform.exe with the argument
// left bare.
TEST_F(MapShortcutTest, IconDownloadedOverVerifiedTlsAndConverted) {
  server_.Get("/icons/m.png", HttpsServer::Text(SmallPng(), "image/png"));
  MapShortcut map{"4711", "My Map", server_.BaseUrl() + "/icons/m.png?v=2", "--customgame=4711",
                  true};
  CreateMapShortcut(map, installDir_);
  EXPECT_EQ(map.iconUrl, server_.BaseUrl() + "/icons/m.png?v=2&fop=imageView/0/w/99999/f/png");
  const auto requests = server_.RequestsFor("/icons/m.png");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "v=2&fop=imageView/0/w/99999/f/png");
  const std::string icon = installDir_ + "temp/ico/4711.ico";
  EXPECT_EQ(ReadFile(icon).substr(0, 6), std::string("\0\0\1\0\1\0", 6));
  EXPECT_EQ(ReadFile(Desktop("My Map")),
            "[Desktop Entry]\nType=Application\nName=My Map\nExec=\"" + installDir_ +
                "Platform.exe\" --customgame=4711\nIcon=" + icon + "\n");
  ExpectValid(Desktop("My Map"));
}

// A GIF answer still gets the PNG query but leaves no icon. With the last field false and no
// argument, Exec is just the quoted Launcher.exe.
TEST_F(MapShortcutTest, NotAPngGivesNoIcon) {
  server_.Get("/icons/m.gif", HttpsServer::Text("GIF89a....", "image/gif"));
  MapShortcut map{"7", "Gif Map", server_.BaseUrl() + "/icons/m.gif", "", false};
  CreateMapShortcut(map, installDir_);
  EXPECT_EQ(server_.RequestsFor("/icons/m.gif").at(0).query, "fop=imageView/0/w/99999/f/png");
  EXPECT_EQ(ReadFile(Desktop("Gif Map")),
            "[Desktop Entry]\nType=Application\nName=Gif Map\nExec=\"" + installDir_ +
                "Launcher.exe\"\n");
}

// No request reaches the handler of a server whose certificate does not verify. The shortcut is
// still written, only without an Icon key.
TEST_F(MapShortcutTest, IconFromAnUntrustedServerIsNotUsed) {
  HttpsServer untrusted(HttpsServer::Options{.untrusted = true});
  untrusted.Get("/m.png", HttpsServer::Text(SmallPng(), "image/png"));
  MapShortcut map{"8", "Map", untrusted.BaseUrl() + "/m.png", "", true};
  CreateMapShortcut(map, installDir_);
  EXPECT_TRUE(untrusted.RequestsFor("/m.png").empty());
  EXPECT_EQ(ReadFile(Desktop("Map")).find("Icon="), std::string::npos);
}

// Each row makes one shortcut named by cleaning. When cleaning leaves nothing, the map identifier
// "99" names it instead. Counting the folder shows no other file was made, and the folder is
// emptied between rows.
TEST_F(MapShortcutTest, NameFallbacks) {
  struct Row {
    std::string name, expected;
  } rows[] = {{"a/b:c?", "abc"},
              {"///", "99"},
              {"", "99"},
              {"../../.config/autostart/evil", "configautostartevil"},
              {".hidden", "hidden"},
              {"..", "99"}};
  for (const Row& row : rows) {
    MapShortcut map{"99", row.name, "", "", true};
    CreateMapShortcut(map, installDir_);
    EXPECT_TRUE(fs::exists(Desktop(row.expected))) << row.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(home_.home() / "Desktop"), {}), 1) << row.name;
    for (const auto& entry : fs::directory_iterator(home_.home() / "Desktop")) fs::remove(entry);
  }
}

// An empty map identifier stops everything before any download or file.
TEST_F(MapShortcutTest, NoMapIdentifierNoShortcutNoDownload) {
  MapShortcut map{"", "Name", server_.BaseUrl() + "/icon", "", true};
  CreateMapShortcut(map, installDir_);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(fs::is_empty(home_.home() / "Desktop"));
}

// Trashing a second file of the same name stores it with a ".2" suffix. The first file's record is
// "<name>.trashinfo". Its Path holds the absolute path with the space and each non-ASCII byte
// percent-encoded.
TEST(RecycleBin, MovesToTheTrashWithARecord) {
  ScopedHome home;
  const fs::path file = home.home() / "Desktop/Q7编辑器 1.0.desktop";
  for (int round = 1; round <= 2; ++round) {
    WriteFile(file, "round " + std::to_string(round));
    ASSERT_TRUE(RemoveToRecycleBin(file.string()));
    EXPECT_FALSE(fs::exists(file));
  }
  const fs::path trash = home.home() / ".local/share/Trash";
  EXPECT_EQ(ReadFile(trash / "files/Q7编辑器 1.0.desktop"), "round 1");
  EXPECT_EQ(ReadFile(trash / "files/Q7编辑器 1.0.desktop.2"), "round 2");
  const std::string info = ReadFile(trash / "info/Q7编辑器 1.0.desktop.trashinfo");
  const std::string escapedHome = home.home().string();  // temp paths need no escapes
  // Only the text before DeletionDate is compared exactly, since the date changes per run.
  EXPECT_EQ(info.substr(0, info.find("DeletionDate=")),
            "[Trash Info]\nPath=" + escapedHome +
                "/Desktop/Q7%E7%BC%96%E8%BE%91%E5%99%A8%201.0.desktop\n");
  EXPECT_NE(info.find("DeletionDate=20"), std::string::npos);
  // A missing file, an empty path and a folder path ending in "/" all fail, and the home folder
  // stays.
  EXPECT_FALSE(RemoveToRecycleBin(file.string()));
  EXPECT_FALSE(RemoveToRecycleBin(""));  // not the current folder
  EXPECT_FALSE(RemoveToRecycleBin(home.home().string() + "/"));
  EXPECT_TRUE(fs::exists(home.home()));
}

// A shortcut is a desktop launcher plus its applications-menu copy: trashing the
// launcher takes the copy along, so no half of it stays behind.
TEST(RecycleBin, TakesTheLaunchersMenuCopyAlong) {
  // Trashing a launcher in the desktop folder also removes the menu file of the same name. The
  // launcher itself ends up in Trash/files.
  ScopedHome home;
  fs::create_directories(home.home() / "Desktop");
  const std::string link = DesktopLinkPath("Q7编辑器 1.0");
  const fs::path menu = home.home() / ".local/share/applications/Q7编辑器 1.0.desktop";
  ASSERT_TRUE(CreateShortcut("/opt/q7/Editor.exe", link));
  ASSERT_TRUE(fs::exists(menu));
  ASSERT_TRUE(RemoveToRecycleBin(link));
  EXPECT_FALSE(fs::exists(link));
  EXPECT_FALSE(fs::exists(menu));
  EXPECT_TRUE(fs::exists(home.home() / ".local/share/Trash/files/Q7编辑器 1.0.desktop"));

  // A file of the same name outside the desktop folder is no launcher: the menu keeps
  // its entry.
  ASSERT_TRUE(CreateShortcut("/opt/q7/Editor.exe", link));
  // The same file name outside the desktop folder is trashed without touching the menu entry.
  const fs::path other = home.home() / "elsewhere/Q7编辑器 1.0.desktop";
  WriteFile(other, "x");
  ASSERT_TRUE(RemoveToRecycleBin(other.string()));
  EXPECT_TRUE(fs::exists(menu));
}

}  // namespace
}  // namespace vellarena

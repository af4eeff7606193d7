/*
 * Tests the registry emulation kept in a .reg-style text file under the temporary home: parsing of
 * sections and quoted values, escaping on write, refusal of texts that would break the line
 * format, keeping lines other programs wrote, concurrent writers, size limits, and the helpers
 * built on the store for uninstall folders, editor locations, URL handlers and autostart entries.
 * Each test makes its own ScopedHome, so every store starts without a file.
 */
#include "system/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "system/registry_store.h"

namespace vellarena {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunProgram;
using testing::ScopedHome;
using testing::WriteFile;

// The file a RegistryStore is expected to use under the scoped home; SetsDeletesAndKeepsOtherKeys
// checks store.path() against it.
std::string StorePath(const ScopedHome& home) {
  return (home.home() / ".config/vellarena/registry.reg").string();
}

TEST(RegistryStore, ReadsTheDocumentedFormat) {
  // Comment lines are skipped, CRLF and leading blanks are accepted, and lines that fit no form
  // (no equals sign, an unclosed quote, text after the closing quote) are dropped; escaped
  // backslashes, quotes and \n decode, and @ names the default value.
  const std::string text =
      "; comment\n"
      "# another comment\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\r\n"
      "\"Plain\"=\"C:\\\\P\\\\uninst.exe\"\n"
      "@=\"default \\\"quoted\\\"\"\n"
      "  \"Lines\" = \"a\\nb\"\n"
      "broken line\n"
      "\"NoClose\"=\"x\n"
      "\"Trailing\"=\"x\" junk\n"
      "[HKEY_CURRENT_USER\\Y]\n"
      "\"Name\"=\"\"\n"
      "[hkey_local_machine\\software\\x]\n"
      "\"plain\"=\"later\"\n";
  const std::vector<RegistryKey> keys = ParseRegistryText(text);
  // Two keys, not three: section paths compare without letter case, so the last section adds to
  // the first one.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].path, "HKEY_LOCAL_MACHINE\\SOFTWARE\\X");
  const std::vector<std::pair<std::string, std::string>> values{
      {"Plain", "later"}, {"", "default \"quoted\""}, {"Lines", "a\nb"}};
  EXPECT_EQ(keys[0].values, values);
  EXPECT_EQ(keys[1].values.size(), 1u);
  // Writing the keys out and parsing again gives the same keys.
  std::string written;
  // Each key is added to the text built so far, starting from an empty text.
  for (const RegistryKey& key : keys) written = *SetRegistryValues(written, key.path, key.values);
  const std::vector<RegistryKey> again = ParseRegistryText(written);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].values, values);
}

// Texts from manifests and other programs end up in key paths, names and values: none of
// them may open another key or value, and each either comes back unchanged or is refused.
TEST(RegistryStore, HostileTextsRoundTripOrAreRefused) {
  // The injected text tries to close the key path and open a forged uninstall entry;
  // FindUninstallFolder staying empty shows it never became a key.
  const std::string uninstall = std::string(kUninstallKey) + "\\vellarena";
  const std::string injected =
      "x]\n[HKEY_LOCAL_MACHINE\\" + uninstall + "]\n\"UninstallString\"=\"/evil";
  struct Row {
    std::string key, name, value;
    bool storable;
  };
  // As the rows show, a key path with a CR or LF is refused, as is NUL, ESC or DEL in a value or
  // name, while values and names may carry line breaks, tabs, brackets, quotes and backslashes and
  // must read back unchanged.
  const Row rows[] = {
      {"SOFTWARE\\Mirandel\\Q7Editor\\" + injected, "EditorPath", "/games", false},
      {"SOFTWARE\\A\rB", "v", "1", false},
      {"SOFTWARE\\A", "v", std::string("nul\0inside", 10), false},
      {"SOFTWARE\\A", "esc\x1b", "1", false},
      {"SOFTWARE\\A", "v", "del\x7f", false},
      {"SOFTWARE\\A", "v", injected, true},
      {"SOFTWARE\\A", injected, "v", true},
      {"SOFTWARE\\A", "v", "line\r\nbreaks\tand tab\n", true},
      {"SOFTWARE\\A", "v", "C:\\Program Files\\App\\", true},
      {"SOFTWARE\\A", "v", "\\n \\\" \\\\ \"\"", true},
      {"SOFTWARE\\A", "v", "", true},
      {"SOFTWARE\\A]\"v\"=\"x", "[v]", "@=\"y\"", true},
  };
  for (const Row& row : rows) {
    ScopedHome home;
    RegistryStore store;
    EXPECT_EQ(store.SetValue(RegistryRoot::kCurrentUser, row.key, row.name, row.value),
              row.storable)
        << row.key << " / " << row.name << " / " << row.value;
    EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, row.key, row.name),
              row.storable ? std::optional<std::string>(row.value) : std::nullopt);
    EXPECT_FALSE(FindUninstallFolder("vellarena")) << row.key;
    const auto keys =
        ParseRegistryText(fs::exists(StorePath(home)) ? ReadFile(StorePath(home)) : "");
    // Exactly one key holding one value means nothing in the texts opened a second key or value.
    ASSERT_EQ(keys.size(), row.storable ? 1u : 0u) << row.key;
    if (row.storable) {
      EXPECT_EQ(keys[0].values.size(), 1u) << row.value;
    }
  }
  // A version text with a line break stores no editor location anywhere.
  ScopedHome home;
  // The version becomes part of the key path, so its line break refuses the write and no file is
  // made at all.
  WriteEditorLocation("2.0\n[HKEY_LOCAL_MACHINE\\" + uninstall + "]", "/games/");
  EXPECT_FALSE(fs::exists(StorePath(home)));
  EXPECT_FALSE(FindUninstallFolder("vellarena"));
}

// A store written by another program: every line the installer does not change stays
// byte for byte, and its backslashes keep their meaning.
TEST(RegistryStore, RewriteKeepsWhatAnotherProgramWrote) {
  ScopedHome home;
  // The file starts with a header line, mixes CRLF and LF, holds a dword value and ends without a
  // final line break; single backslashes that start no escape are read as written.
  const std::string foreign =
      "Windows Registry Editor Version 5.00\r\n"
      "; written by the platform's setup\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\Empty]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n"
      "\"InstallDir\"=\"C:\\Program Files\\App\"\r\n"
      "\"Escaped\"=\"C:\\\\Data\\\\x\"\r\n"
      "\"Count\"=dword:00000001\r\n"
      "# trailing note\r\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
      "\"Keep\"=\"1\"";
  WriteFile(StorePath(home), foreign);
  RegistryStore store;
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "InstallDir"),
            "C:\\Program Files\\App");
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "Escaped"), "C:\\Data\\x");

  // As the expected text shows, lines the store writes end in LF and double each backslash, the
  // deleted value's line goes, an added value stays within its key, Keep gains a final line break,
  // a new key follows a blank line, and all other lines keep their CRLF.
  ASSERT_TRUE(store.SetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "New", "C:\\Games\\"));
  ASSERT_TRUE(store.SetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\Other", "Keep", "2"));
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, "SOFTWARE\\Added", "A", "1"));
  ASSERT_TRUE(store.DeleteValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "Escaped"));
  EXPECT_EQ(ReadFile(StorePath(home)),
            "Windows Registry Editor Version 5.00\r\n"
            "; written by the platform's setup\r\n"
            "\r\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Empty]\r\n"
            "\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\App]\r\n"
            "\"InstallDir\"=\"C:\\Program Files\\App\"\r\n"
            "\"New\"=\"C:\\\\Games\\\\\"\n"
            "\"Count\"=dword:00000001\r\n"
            "# trailing note\r\n"
            "\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
            "\"Keep\"=\"2\"\n"
            "\n"
            "[HKEY_CURRENT_USER\\SOFTWARE\\Added]\n"
            "\"A\"=\"1\"\n");
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "InstallDir"),
            "C:\\Program Files\\App");
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "SOFTWARE\\App", "New"), "C:\\Games\\");
  const auto keys = ParseRegistryText(ReadFile(StorePath(home)));
  // Four keys, Empty, App, Other and Added; a key without values is still a key.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].path, "HKEY_CURRENT_USER\\SOFTWARE\\Empty");
  EXPECT_TRUE(keys[0].values.empty());
}

TEST(RegistryStore, SetsDeletesAndKeepsOtherKeys) {
  ScopedHome home;
  RegistryStore store;
  EXPECT_EQ(store.path(), StorePath(home));
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, "A", "v"));
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, "Software\\A", "v", "1"));
  ASSERT_TRUE(store.SetValue(RegistryRoot::kLocalMachine, "Software\\A", "v", "2"));
  // Key paths ignore letter case and a trailing backslash, and the name "V" replaces "v", so this
  // overwrites the first value; the local-machine root stays separate.
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, "SOFTWARE\\a\\", "V", "3"));
  EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, "software\\A", "v"), "3");
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "Software\\A", "v"), "2");
  ASSERT_TRUE(store.DeleteValue(RegistryRoot::kCurrentUser, "Software\\A", "v"));
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, "Software\\A", "v"));
  EXPECT_EQ(store.GetValue(RegistryRoot::kLocalMachine, "Software\\A", "v"), "2");
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  // The store file is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Each thread has its own store object and writes ten distinct names (t * 10 + i, so 0 to 39); 40
// surviving values show no writer's update was lost to another's.
TEST(RegistryStore, ConcurrentWritersLoseNothing) {
  ScopedHome home;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      RegistryStore store;
      for (int i = 0; i < 10; ++i) {
        store.SetValue(RegistryRoot::kCurrentUser, "K", std::to_string(t * 10 + i), "x");
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto keys = ParseRegistryText(ReadFile(StorePath(home)));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].values.size(), 40u);
}

// A store that grew past what any writer makes counts as unreadable, and an overlong
// line as one that fits no form: nothing of them is read into memory or lost.
TEST(RegistryStore, OverlongFilesLinesAndFifosAreNotRead) {
  ScopedHome home;
  const std::string key = "[HKEY_CURRENT_USER\\K]\n\"Small\"=\"1\"\n";
  // With its quotes this line exceeds kMaxRegistryLine, so reads skip it, yet a rewrite keeps it
  // byte for byte.
  const std::string longLine = "\"Long\"=\"" + std::string(kMaxRegistryLine, 'x') + "\"\n";
  WriteFile(StorePath(home), key + longLine);
  RegistryStore store;
  EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, "K", "Small"), "1");
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, "K", "Long"));
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, "K", "Small", "2"));
  EXPECT_EQ(ReadFile(StorePath(home)), "[HKEY_CURRENT_USER\\K]\n\"Small\"=\"2\"\n" + longLine);

  // A file larger than kMaxRegistryFileSize fails both reads and writes and is left as it was.
  const std::string big = key + std::string(kMaxRegistryFileSize, '#') + "\n";
  WriteFile(StorePath(home), big);
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, "K", "Small"));
  EXPECT_FALSE(store.SetValue(RegistryRoot::kCurrentUser, "K", "Small", "3"));
  EXPECT_EQ(ReadFile(StorePath(home)), big);

  // A FIFO is not waited for.
  fs::remove(StorePath(home));
  // A FIFO at the store path must make reads and writes fail without blocking, and remain a FIFO.
  ASSERT_EQ(::mkfifo(StorePath(home).c_str(), 0600), 0);
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, "K", "Small"));
  EXPECT_FALSE(store.SetValue(RegistryRoot::kCurrentUser, "K", "Small", "3"));
  EXPECT_TRUE(fs::is_fifo(StorePath(home)));

  // What cannot be read back is not written.
  fs::remove(StorePath(home));
  // One character over kMaxRegistryText is refused before any file is made.
  EXPECT_FALSE(
      store.SetValue(RegistryRoot::kCurrentUser, "K", "v", std::string(kMaxRegistryText + 1, 'v')));
  EXPECT_FALSE(fs::exists(StorePath(home)));
  // At exactly the limit a name of quotes and a value of backslashes are stored and read back,
  // although every one of their characters is written escaped.
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, "K", std::string(kMaxRegistryText, '"'),
                             std::string(kMaxRegistryText, '\\')));
  EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, "K", std::string(kMaxRegistryText, '"')),
            std::string(kMaxRegistryText, '\\'));
}

TEST(RegistryIntegration, UninstallFolderFromAHandWrittenStore) {
  struct Row {
    const char* uninstallString;
    std::optional<std::string> folder;
  };
  // The folder is the UninstallString up to its last separator: doubled backslashes decode to
  // C:\P, an escaped quote stays part of the folder, and a bare file name or a file at the root
  // gives none.
  const Row rows[] = {
      {"C:\\\\P\\\\uninst.exe", "C:\\P"},
      {"/opt/vell arena/uninst.exe", "/opt/vell arena"},
      {"\\\"/opt/v/uninst.exe\\\"", "\"/opt/v"},  // the quote stays
      {"uninst.exe", std::nullopt},
      {"/uninst.exe", std::nullopt},
  };
  for (const Row& row : rows) {
    ScopedHome home;
    // Written as a setup program would, following README's format.
    WriteFile(StorePath(home),
              std::string("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\"
                          "CurrentVersion\\Uninstall\\vellarena]\n\"UninstallString\"=\"") +
                  row.uninstallString + "\"\n");
    EXPECT_EQ(FindUninstallFolder("vellarena"), row.folder) << row.uninstallString;
    EXPECT_FALSE(FindUninstallFolder("other"));
  }
}

TEST(RegistryIntegration, EditorLocation) {
  ScopedHome home;
  const std::string folder = (home.home() / "q7").string() + "/";
  EXPECT_FALSE(FindEditorLocation("1.0"));
  WriteEditorLocation("1.0", folder);
  RegistryStore store;
  const std::string key = std::string(kEditorLocationKey) + "\\1.0";
  EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, key, "EditorPath"), folder);
  // UpdateTime holds seconds since the epoch, expected within a minute of now.
  const long long time = std::stoll(*store.GetValue(RegistryRoot::kCurrentUser, key, "UpdateTime"));
  EXPECT_NEAR(static_cast<double>(time), static_cast<double>(std::time(nullptr)), 60);
  // Set, but the editor of that version is missing.
  EXPECT_FALSE(FindEditorLocation("1.0"));
  WriteFile(home.home() / "q7/Games/1.0/game/Editor.exe", "");
  // Found once Games/<version>/game/Editor.exe exists under the folder.
  EXPECT_EQ(FindEditorLocation("1.0"), folder);
  EXPECT_FALSE(FindEditorLocation("2.0"));
  // The unpacking's "games" folder names the same folder as "Games".
  WriteEditorLocation("2.0", folder);
  WriteFile(home.home() / "q7/games/2.0/game/Editor.exe", "");
  EXPECT_EQ(FindEditorLocation("2.0"), folder);
}

TEST(RegistryIntegration, FailedEditorPathWriteLeavesUpdateTime) {
  ScopedHome home;
  const std::string key = std::string(kEditorLocationKey) + "\\1.0";
  RegistryStore store;
  ASSERT_TRUE(store.SetValue(RegistryRoot::kCurrentUser, key, "UpdateTime", "5"));
  // A lock that cannot be taken fails every write.
  fs::remove(StorePath(home) + ".lock");
  fs::create_directories(StorePath(home) + ".lock/x");
  WriteEditorLocation("1.0", "/elsewhere/");
  // UpdateTime still holding 5 shows the failed write changed neither value.
  EXPECT_EQ(store.GetValue(RegistryRoot::kCurrentUser, key, "UpdateTime"), "5");
  EXPECT_FALSE(store.GetValue(RegistryRoot::kCurrentUser, key, "EditorPath"));
}

TEST(RegistryIntegration, UrlProtocolIsTheDefaultHandler) {
  ScopedHome home;
  const std::string editor = (home.home() / "Games/q7/2.0/game/Editor.exe").string();
  // Existing associations must survive, and the new default goes at the end of the Default
  // Applications group.
  WriteFile(home.home() / ".config/mimeapps.list",
            "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
            "text/html=b.desktop\n");
  RegisterUrlProtocol("q7editor", "", editor);
  const std::string first = ReadFile(UrlHandlerEntryPath("q7editor"));
  RegisterUrlProtocol("q7editor", "", editor);  // again: the same entry
  EXPECT_EQ(ReadFile(UrlHandlerEntryPath("q7editor")), first);
  // Exec names the editor followed by the %u placeholder for the address.
  EXPECT_NE(first.find("Exec=" + editor + " %u\n"), std::string::npos) << first;
  EXPECT_NE(first.find("MimeType=x-scheme-handler/q7editor;\n"), std::string::npos);

  const std::string list = ReadFile(home.home() / ".config/mimeapps.list");
  EXPECT_EQ(list,
            "[Added Associations]\ntext/plain=a.desktop;\n[Default Applications]\n"
            "text/html=b.desktop\nx-scheme-handler/q7editor=q7editor-handler.desktop\n");
  // xdg-mime and desktop-file-validate confirm the entry as the desktop tools see it.
  auto query = RunProgram({"xdg-mime", "query", "default", "x-scheme-handler/q7editor"});
  EXPECT_EQ(query.output, "q7editor-handler.desktop\n");
  auto validate = RunProgram({"desktop-file-validate", UrlHandlerEntryPath("q7editor")});
  EXPECT_EQ(validate.exitCode, 0) << validate.output;

  RegisterUrlProtocol("bad/name", "", editor);  // not a scheme: nothing written
  // Not even a folder named after the part before the slash may appear.
  EXPECT_FALSE(fs::exists(home.home() / ".local/share/applications/bad"));
}

TEST(RegistryIntegration, AutorunEntries) {
  ScopedHome home;
  // A path with a space is quoted in Exec; a path without one is written bare with its arguments
  // after it.
  SetAutorunValue("Q7Editor1.0", "/opt/my games/Editor.exe");
  SetAutorunValue("Torvex Platform", "/opt/t/Launcher.exe", "--customgame=42");
  // A slash in the name is percent-encoded in the entry's file name.
  SetAutorunValue("a/b", "/x");
  const fs::path autostart = home.home() / ".config/autostart";
  const std::string editor = ReadFile(autostart / "Q7Editor1.0.desktop");
  EXPECT_NE(editor.find("Exec=\"/opt/my games/Editor.exe\"\n"), std::string::npos) << editor;
  EXPECT_NE(ReadFile(autostart / "Torvex Platform.desktop")
                .find("Exec=/opt/t/Launcher.exe --customgame=42\n"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(autostart / "a%2Fb.desktop"));
  for (const char* name : {"Q7Editor1.0.desktop", "Torvex Platform.desktop"}) {
    auto validate = RunProgram({"desktop-file-validate", (autostart / name).string()});
    EXPECT_EQ(validate.exitCode, 0) << validate.output;
  }
  // Deleting one entry leaves the others in place.
  DeleteAutorunValue("Q7Editor1.0");
  EXPECT_FALSE(fs::exists(autostart / "Q7Editor1.0.desktop"));
  EXPECT_TRUE(fs::exists(autostart / "Torvex Platform.desktop"));
}

}  // namespace
}  // namespace vellarena

// The installer's registry entries: the URL protocol of the game editor, autorun values,
// the platform's uninstall entry (read only) and the game editor's location.
//
// On this platform: a URL protocol is an x-scheme-handler desktop entry
// ($XDG_DATA_HOME/applications/<protocol>-handler.desktop) made the protocol's default
// handler in $XDG_CONFIG_HOME/mimeapps.list; an autorun value is an autostart entry
// ($XDG_CONFIG_HOME/autostart/<value name>.desktop); the uninstall entry and the editor
// location live in the registry store (registry_store.h). Every write is best effort.
#pragma once

#include <optional>
#include <string>

namespace vellarena {

inline constexpr char kUninstallKey[] =
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr char kEditorLocationKey[] = "SOFTWARE\\Mirandel\\Q7Editor";

// Registers `programPath` as the handler of "<protocol>:" URLs, which it receives as its
// one argument. `description` names the handler (the protocol when empty). Registering
// again replaces the entry.
void RegisterUrlProtocol(const std::string& protocol, const std::string& description,
                         const std::string& programPath);
std::string UrlHandlerEntryPath(const std::string& protocol);

// Starts `program` (with `argument` as its one argument when not empty) at login under
// the autorun value name `name`; deleting removes it.
void SetAutorunValue(const std::string& name, const std::string& program,
                     const std::string& argument = {});
void DeleteAutorunValue(const std::string& name);
std::string AutostartEntryPath(const std::string& name);

// The folder of the uninstaller that the platform's setup program registered under
// `displayName`: its "UninstallString" cut at the last "\" or "/" (quotes kept).
std::optional<std::string> FindUninstallFolder(const std::string& displayName);

// The editor of game-package `version` lives in `folder`: stores "EditorPath" and,
// together with it, "UpdateTime" (seconds since 1970).
void WriteEditorLocation(const std::string& version, const std::string& folder);
// The stored "EditorPath" of `version` when "<EditorPath>/Games/<version>/game/Editor.exe"
// exists (the folder "games" counts as "Games").
std::optional<std::string> FindEditorLocation(const std::string& version);

// `installFolder` joined with "Games", `version`, "game" and "Editor.exe"; the folder
// "games" stands for "Games" when only it exists, as both name the same folder on
// file systems that ignore letter case.
std::string EditorProgramPath(const std::string& installFolder, const std::string& version);

}  // namespace vellarena

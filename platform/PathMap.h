#pragma once
// The programs name fixed Windows folders ("D:\KVD\CFG", "C:\KVD\LOG"). Here every such path
// lives under one root folder, KVD_ROOT (default $HOME/kvd): "D:\KVD\CFG" -> $KVD_ROOT/D/KVD/CFG.
#include <filesystem>
#include <string_view>

namespace platform {

// The root of every mapped Windows path: $KVD_ROOT, else $HOME/kvd.
std::filesystem::path KvdRoot();

// Maps a Windows path to its place under KvdRoot(). Backslashes and doubled slashes become
// single separators, and the drive letter becomes a folder. Windows folder names are not case
// sensitive ("Log" and "LOG" are one folder there), so each component is matched against the
// folders that already exist, ignoring case, before a new spelling is used. A path without a
// drive letter is relative and stays relative (after the separator clean-up).
std::filesystem::path MapPath(std::string_view windowsPath);

}  // namespace platform

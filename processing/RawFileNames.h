#pragma once
// Folders and names of the recordings on the sensor disk, as Windows-style paths (map them
// with platform::MapPath): RAW_ARCHIVE_PATH\JobName\SubFolder\<name>.raw, the name from the
// header's time tag and scan mode:
//   mode 2  CT_MMDDYYYY_HHMMSS_<FileTag>.raw
//   mode 3  WF_MMDDYYYY_HHMMSS_<ms>_<FileTag>.raw
//   mode 4  BT_MMDDYYYY_HHMMSS_<ms>_<FileTag>.raw
//   other   MMDDYYYY_HHMMSS_<FileTag>.raw
// JobName, SubFolder and FileTag come from the GUI: they are made safe to use as one path
// component each, so a recording can never be placed outside the archive folder.
#include <string>
#include <string_view>

#include "processing/RawFormat.h"

// The name as one path component: path separators ('\\', '/'), the drive colon and control
// characters become '_', and a name made only of dots ("." or "..") has its dots replaced by
// '_'. Text up to the first zero only (the fields are zero-terminated).
std::string SafeRawNameComponent(std::string_view name);

// "%s\\%s\\%s" of the archive folder, the JobName and the SubFolder (both made safe).
std::string RawFolderPath(std::string_view archivePath, const EnvCFG& env);

// "%s\\<name>" of the folder and the file name of the header (FileTag made safe).
std::string RawFilePath(std::string_view folder, const RawFileHeader& header);

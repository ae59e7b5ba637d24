#pragma once
// Where the outputs of a processed recording go. Every output lies in the target folder at the
// recording's relative place below the source folder and bears the recording's name (with the
// operator's suffix) with another ending in place of ".raw":
//   recording  <S>/job1/0315_1200.raw, suffix "test"
//   name       <S>/job1/0315_1200_test.raw                      (MakeOutputName)
//   path       <T>/job1/0315_1200_test_u.KLR for ending "_u.KLR" (MakeOutputPath)
//
// ".raw" is recognised only as the file's extension (any case), so a folder named "x.raw.d"
// or a target folder holding ".raw" never cuts a path in the middle. The relative place is
// checked: a recording that does not lie inside the source folder gets no output path, so an
// output can never land outside the target folder. Folders are created level by level with
// absolute paths; the process's current folder is never changed (other threads run meanwhile).
//
// Folder errors are logged to the sink with the program's texts ("Error Creating Folder: %s",
// "ERROR - Access denied, cannot create directory!"); the caller writes nothing for that path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

class MessageSink;

// True when the file name of `path` ends in ".raw", in any case.
bool HasRawExtension(const std::filesystem::path& path);

// The output name of a recording: its path with "_" and the suffix before ".raw" (no "_" for an
// empty suffix). No value when the recording's file name does not end in ".raw": such a file
// gets no outputs of any kind.
std::optional<std::filesystem::path> MakeOutputName(const std::filesystem::path& recordingPath,
                                                    std::string_view fileSuffix);

// The path of one output: the output name's place below `sourceFolder`, moved below
// `targetFolder`, with `ending` ("_u.las", ".e57", ...) in place of ".raw". Creates the output's
// folder. False, with nothing formed, when the name does not end in ".raw", does not lie inside
// the source folder, or its folder cannot be created.
bool MakeOutputPath(const std::filesystem::path& outputName, const std::filesystem::path& sourceFolder,
                    const std::filesystem::path& targetFolder, std::string_view ending,
                    std::filesystem::path& out, MessageSink* sink = nullptr);

// The same with `suffix` added to the file name before the ending (aggregation names such as
// "_range2.5-30.0_peaks1"); an empty suffix gives what MakeOutputPath gives.
bool MakeOutputPathWithSuffix(const std::filesystem::path& outputName, const std::filesystem::path& sourceFolder,
                              const std::filesystem::path& targetFolder, std::string_view ending,
                              std::filesystem::path& out, std::string_view suffix, MessageSink* sink = nullptr);

// Makes the folder part of `path` exist, every level of it: "a/b/" makes a and a/b, "a/b/c.las"
// also only a and a/b. Logs "Error Creating Folder: %s" and fails when a level cannot be made
// or the path names no folder.
bool CreateFolderPath(const std::filesystem::path& path, MessageSink* sink = nullptr);

// Makes `folder` exist with every level above it, creating the missing ones in order. A level
// refused for lack of rights logs "ERROR - Access denied, cannot create directory!".
bool CreateFolderTree(const std::filesystem::path& folder, MessageSink* sink = nullptr);

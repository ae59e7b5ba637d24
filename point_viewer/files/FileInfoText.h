#pragma once
// The file information list of a raw recording: thirty entries of its header (scan type, job
// texts, scan geometry, samples, gain, CTD values, pan and tilt, pitch and roll), tab-aligned as
// the dialog's list shows them. Header texts are read only up to their field's size, whatever
// the file holds.
#include <cstdint>
#include <string>
#include <vector>

#include "processing/PlaybackFile.h"

namespace pollenar {

inline constexpr std::size_t kFileInfoEntries = 30;

// Codes 1 to 6 as the number, 7 to 12 by their gain ("G300" ... "G4000"), others "unknown (n)".
std::string GainText(uint8_t code);

std::vector<std::string> FileInfoEntries(const std::string& path, const PlaybackHeader& header);

}  // namespace pollenar

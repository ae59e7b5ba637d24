/*
 * Turns a record name into a path in the configuration folder, and loads or stores an array of
 * viewer layers there as raw struct images. Reading and writing both get their path from
 * RecordPath, where an empty path means a refused name. No state is kept between calls, so the
 * caller's span alone decides how many layers are read or written.
 */
#include "processing/LayerFile.h"

#include "platform/PathMap.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

File Open(const std::filesystem::path& path, const char* mode)
{
    // An empty path becomes a null handle, so a refused name looks like a missing file to
    // ReadLayers; unique_ptr skips the deleter for null.
    return File(path.empty() ? nullptr : std::fopen(path.c_str(), mode), &std::fclose);
}

bool SafeName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return name.find_first_of("/\\") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

std::filesystem::path config_records::RecordPath(std::string_view name, std::string_view extension, std::size_t maxLength)
{
    if (!SafeName(name))
        return {};
    std::string windows = std::string(kFolder) + "\\" + std::string(name);
    if (!extension.empty())
        windows += "." + std::string(extension);
    // The length is checked on the Windows form, before mapping. With the default 63, the folder
    // and separator take 11 characters and ".lcfg" 5, which leaves 47 for the name.
    if (windows.size() > maxLength)
        return {};
    return platform::MapPath(windows);
}

bool ReadLayers(std::span<LayerSettings> layers, std::string_view name)
{
    File file = Open(config_records::RecordPath(name, "lcfg"), "rb");
    if (!file) {
        std::fill(layers.begin(), layers.end(), LayerSettings{});
        return false;
    }
    // The record is packed as the file lays out its eleven fields, so one read per layer takes
    // them in file order; a short file leaves the fields it lacks as they were.
    for (LayerSettings& layer : layers) {
        std::array<uint8_t, sizeof(LayerSettings)> image{};
        // Starting from the layer's current bytes is what preserves fields that a short read
        // doesn't reach.
        std::memcpy(image.data(), &layer, image.size());
        (void)std::fread(image.data(), 1, image.size(), file.get());
        std::memcpy(&layer, image.data(), image.size());
        layer.Enabled = 0;  // every layer comes back disabled
    }
    return true;
}

bool WriteLayers(std::span<const LayerSettings> layers, std::string_view name, std::string* reason)
{
    auto fail = [reason](std::string why) {
        if (reason)
            *reason = std::move(why);
        return false;
    };
    const std::filesystem::path path = config_records::RecordPath(name, "lcfg");
    if (path.empty())
        return fail("the layer file name \"" + std::string(name) + "\" is not allowed");
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return fail("cannot make the folder " + path.parent_path().string() + ": " + ec.message());
    File file = Open(path, "wb");
    if (!file)
        return fail("cannot create " + path.string() + ": " + std::strerror(errno));
    const bool written = layers.empty() || std::fwrite(layers.data(), sizeof(LayerSettings), layers.size(), file.get()) == layers.size();
    const int error = written ? 0 : errno;
    // Closing flushes buffered bytes, so a write error may first show here; release() prevents a
    // second close by the deleter.
    const bool closed = std::fclose(file.release()) == 0;
    if (!written || !closed)
        return fail("cannot write " + path.string() + ": " + std::strerror(written ? errno : error));
    if (reason)
        reason->clear();
    return true;
}

// Real media files for tests, made by Debian's programs (ImageMagick's
// convert, espeak-ng, sox) and read back by independent ones (identify,
// file, soxi), so that bytes which pass through pelmo are seen to arrive
// unchanged as the files they were.
#pragma once

#include <optional>
#include <string>

namespace pelmo::media::testing {

// True when the programs are installed.
bool HaveImageTools();  // convert, identify, file
bool HaveAudioTools();  // espeak-ng, sox, soxi

// An image file written to path by ImageMagick; its format follows path's
// extension (png, jpg, webp, gif). geometry like "64x48"; pattern an
// ImageMagick source such as "gradient:red-blue" or "plasma:" (noise grows
// the file: "plasma:" at 2600x2600 makes a PNG near 20 MB). Gives the bytes,
// or nullopt when convert failed.
std::optional<std::string> MakeImage(const std::string& path, const std::string& geometry,
                                     const std::string& pattern = "gradient:red-blue");

// Spoken text as a WAV file at path (espeak-ng); with a path ending in
// ".flac" the WAV is converted by sox. The bytes, or nullopt.
std::optional<std::string> MakeSpeech(const std::string& path, const std::string& text);

// "PNG 64x48" from identify ("%m %wx%h"); empty when it cannot read the file.
std::string Identify(const std::string& path);
// file -b of the path.
std::string FileType(const std::string& path);
// "wav 22050" from soxi (type and sample rate); empty when unreadable.
std::string SoxInfo(const std::string& path);

}  // namespace pelmo::media::testing

// The whole-file write that never leaves a torn file: write_file_safely.
//
// Lives in the core layer because both the state store (chat-state files) and the game data files use
// it; proxy/platform.hpp offers it with the other platform helpers. Takes no lock: concurrent calls for
// one target each write their own temporary file and the later rename wins, so the target is always one
// whole version. Any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick {

// Afterwards targetPath holds exactly text + "\n". The text goes to a new "temp-file<N>.tmp" in
// tempDirectory (created exclusively; N starts at the process id), which is then renamed onto the target.
// When the rename fails, prints "windows file write error: " + the failure and "  perfoming an unsafe
// non-atomic write instead", writes the target directly and removes the temporary file.
// Requires: tempDirectory lies on the same file system as targetPath.
// Throws: std::system_error (the failed call, its path and errno text) when the temporary file cannot be
// made or written, or the direct write fails; the temporary file is removed before the failure passes on.
void write_file_safely(const std::string& targetPath, const std::string& tempDirectory,
                       std::string_view text);

}  // namespace tarnwick

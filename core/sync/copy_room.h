// The room a copy into a snapshot generation needs, measured before it is
// made: a copy writes a sparse file out in full, and each name of a file
// with several links apart, so a tree that takes nothing where it is (a
// terabyte in an 8 MB RAM disk, or in another user's folder) could fill the
// disk that holds the snapshots, for every other user of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvane {

// Throws SyncError (SyncFailed: "no space left on ... and the copy needs up
// to N MB (sparse files in full); nothing was copied") when what `source`
// holds cannot fit on the disk of `spare` even once what `spare` holds now
// (the generation the copy replaces, which a sync removes before it copies)
// is gone; with `spareFrees` false (a merge's generation, links to the
// snapshot's files, that frees nothing and is kept), in what is free. Or
// ("cannot tell how much
// room the copy needs: ...") when either cannot be measured (a tree deeper
// than a path may be long, say). Returns the room there is, for the copy's
// bound (SyncOptions::maxTransferBytes), so that what grows after the
// measure cannot fill the disk either; nullopt when the disk cannot be
// looked at.
std::optional<std::uint64_t> requireRoomForCopy(const std::string& source,
                                                const std::filesystem::path& spare,
                                                bool spareFrees);

}  // namespace kelvane

#pragma once
// The positions files themselves: where a program's file is, opening it, and the two ways of saving it. For the
// units of log_positions.hpp, which hold the program's lock around these.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "parts/cc/program_logs/log_positions.hpp"
#include "platform/fd_io.hpp"

namespace velmora::parts::cc::program_logs::positions_file {

// "{what} '{path}': {system text} (os error {n})".
LogPositionsError os_error(std::string_view what, std::string_view path, int error);

// The id's file, or why the id names none (it must be one file-name component).
Result<std::string, LogPositionsError> file_for(std::string_view program_id);

// A program's file opened for reading and writing without following a link: only a regular file small enough
// to be overwritten in one write counts.
struct OpenFile {
  std::string path;
  fd_io::UniqueFd fd;
  struct stat metadata {};
};
std::optional<OpenFile> open_small_regular(std::string path);

// Saves `text`, the JSON of `record`, as the program's file at `path`: overwritten where it stands when `found`,
// the file found open there, has its length, replaced otherwise. Blocks on the disk when it replaces.
Result<void, LogPositionsError> save_text(std::string_view program_id, const LogPositions& record,
                                          const std::string& path, const std::string& text,
                                          std::optional<OpenFile> found);

// Replaces the program's file at `path` with `text`, the JSON of `record` (its directory made first if missing):
// a new file synced to the disk and renamed over the old one. Blocks on the disk.
Result<void, LogPositionsError> replace_text(std::string_view program_id, const LogPositions& record,
                                             const std::string& path, const std::string& text);

// The id's file read where it stands, for a reader that changes nothing; no value when it does not open (missing,
// or refused by the system), which LogPositions::load tells apart, a missing file by creating it. A refused id
// is an error at once.
std::optional<Result<LogPositions, LogPositionsError>> load_existing(std::string_view program_id);

// The record of one load-change-save unit, with the file it came from still open for the save: a line is queued
// every few milliseconds, and a load and a save apart open the file twice and read it to its end twice. Only
// a small regular file is kept open; anything else (no file yet, a link, a refused id) is loaded as usual,
// which tells those cases apart. A load error counts as an empty record, as for every writer.
struct LoadedForChange {
  LogPositions record;
  std::optional<OpenFile> file;
};
LoadedForChange load_for_change(std::string_view program_id);

// The first way of load_for_change alone: the record of the id's file when it is there as a small regular file,
// read with the file kept open (a damaged text counts as an empty record); no value otherwise. A few system
// calls on a small file, no write.
std::optional<LoadedForChange> load_found(std::string_view program_id);

// The file still open from the load is written, or replaced when the change altered the length, without being
// looked up again. Blocks on the disk when it replaces, or when the load found no file to keep open.
Result<void, LogPositionsError> save_changed(LoadedForChange& loaded, std::string_view program_id);

// Overwrites the file still open from the load (load_found) with `text`, the JSON of its changed record, when
// that keeps the file's length: one small write, no sync. No value when the file must be replaced instead; it
// is closed then.
std::optional<Result<void, LogPositionsError>> save_in_place(LoadedForChange& loaded, std::string_view program_id,
                                                             std::string_view text);

}  // namespace velmora::parts::cc::program_logs::positions_file

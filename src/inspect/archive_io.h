// Archive file access for minizip through a read buffer of the library's own. minizip
// reads headers a few bytes at a time and seeks before each one; over C stdio every such
// seek is a system call that drops the stream's buffer. For an archive opened for
// reading, seeks here only move a position and small reads are served from a window of
// the file; large reads go straight to the underlying functions, which still open, read
// and close the file. Archives opened for writing use the underlying functions unchanged.
#pragma once

#include "ioapi.h"

namespace quilvar {

// Calls open(functions) with functions reading through a buffer over base, and returns
// its result. When the open fails after the file was opened, the file is closed through
// base and the buffer freed.
template <class Handle, class Open>
Handle OpenBuffered(const zlib_filefunc64_def &base, Open open);

namespace archive_io {
void Fill(zlib_filefunc64_def &buffered, const zlib_filefunc64_def &base);
void DropUnclosed();
}  // namespace archive_io

template <class Handle, class Open>
Handle OpenBuffered(const zlib_filefunc64_def &base, Open open) {
    zlib_filefunc64_def buffered;
    archive_io::Fill(buffered, base);
    const Handle handle = open(&buffered);
    if (handle == nullptr) archive_io::DropUnclosed();
    return handle;
}

}  // namespace quilvar

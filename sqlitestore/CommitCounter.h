// commitCountOf(): a count of the commits made through the store to one
// database file, shared by every process of the file's owner, so that a
// reader can tell without a system call whether what it remembers of the
// file is still what the file holds. Not installed.
//
// The counts live in one System V shared memory segment per user, made
// 0600 by the first process that needs it and never resized, so that no
// other process can take the memory from under a reader (a shared file
// mapping dies with SIGBUS when the file is truncated). Each database file
// (device and inode) has a slot; files that share a slot only cost each
// other a few extra reads. A segment that another user owns, or that does
// not look like ours, is passed over at once; one of ours that never got
// its magic (its maker died before finishing it) is replaced.
#ifndef CONSENTRY_SQLITESTORE_COMMITCOUNTER_H
#define CONSENTRY_SQLITESTORE_COMMITCOUNTER_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace consentry::sqlitestore::detail {

// The count of the file (`device`, `inode`) owned by `owner`: it grows by
// one after each commit of the file through the store. Null, with `whyNot`
// saying why, when none can be had: another user's file, no System V shared
// memory in this process (a sandbox), or every candidate segment taken.
std::atomic<std::uint64_t>* commitCountOf(uid_t owner, dev_t device, ino_t inode, std::string& whyNot);

}  // namespace consentry::sqlitestore::detail

#endif

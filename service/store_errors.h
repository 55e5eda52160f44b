// Error codes of the service's object store (DML facility 0xFC) and the
// catalogue keys of their messages.
//
// Threading: constant data; the makers may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "core/common/error.h"

namespace Service {

inline constexpr unsigned kObjectExists = 0xFC0101;   // a key that is registered already
inline constexpr unsigned kObjectNotFound = 0xFC0102; // no object with the key
inline constexpr unsigned kStoreFailed = 0xFC0103;    // the store cannot be used; text "DML store: " + the reason

inline constexpr unsigned kObjectExistsText = 668;   // "DML store: An object with this key already exists."
inline constexpr unsigned kObjectNotFoundText = 669; // "DML store: No object with this key exists."
// kStoreFailed for the local store's folder: "DML store: The folder {0} of the local store cannot be used: {1}."
// ({0} the folder, {1} the reason).
inline constexpr unsigned kStoreFolderUnusableText = 597;
// FileErrors::kAccessDenied for a store's folder that another account could
// change (store_folder.h): the folder ({0}), its owner ({1}: "name (uid)") and
// mode ({2}: "0755"), and what to do; for a folder above the store's, {3} is
// the store's folder.
// "DML store: The store's folder {0} (owner {1}, mode {2}) is owned by neither the user ..."
inline constexpr unsigned kStoreFolderNotOwnedText = 641;
// "DML store: The store's folder {0} (owner {1}, mode {2}) may be written by group or others ..."
inline constexpr unsigned kStoreFolderOpenText = 643;
// "DML store: The folder {0} (owner {1}, mode {2}) above the store's folder {3} is owned by neither ..."
inline constexpr unsigned kStoreFolderAboveNotOwnedText = 644;
// "DML store: The folder {0} (owner {1}, mode {2}) above the store's folder {3} may be written by ..."
inline constexpr unsigned kStoreFolderAboveOpenText = 645;
// kStoreFailed: "DML store: The store's folder {0} cannot be looked at: {1}." ({1} the POSIX reason).
inline constexpr unsigned kStoreFolderUnexaminedText = 646;
// FileErrors::kAccessDenied for a symbolic link on the path of a store's
// folder that is owned by another account (store_folder.h): the link ({0}),
// its owner ({1}: "name (uid)"), the store's folder as given ({2}), and what
// to do.
// "DML store: The symbolic link {0} (owner {1}) on the path of the store's folder {2} is owned by neither ..."
inline constexpr unsigned kStoreLinkNotOwnedText = 647;
// FileErrors::kAccessDenied for a store's folder named as an opening names
// the folder of a new store (store_folder.h): the folder ({0}) and the
// store's folder as given ({1}).
// "DML store: The store's folder {0} has the name an opening of a store gives the folder it makes ..."
inline constexpr unsigned kStoreFolderOfAnOpeningText = 649;
// FileErrors::kAccessDenied for a symbolic link with more than one name in a
// folder others may write, on the path of a store's folder: the link ({0}),
// its owner ({1}), its number of names ({2}), the folder it lies in ({3}) and
// the store's folder as given ({4}).
// "DML store: The symbolic link {0} (owner {1}) on the path of the store's folder {4} has {2} names ..."
inline constexpr unsigned kStoreLinkSecondNameText = 650;

// kStoreFailed for a store file ({0}: the store file or its -wal) that is no
// longer at its name in the store's folder, or is another file there, since
// the store was opened (store.h); every later request fails with it.
// "DML store: The store's file {0} was removed after the store was opened ..."
inline constexpr unsigned kStoreFileRemovedText = 651;
// "DML store: The store's file {0} was replaced by another file after the store was opened ..."
inline constexpr unsigned kStoreFileReplacedText = 652;
// kStoreFailed for a store's name too long for the names the store makes
// beside it: the name ({0}), its bytes ({1}), the most a store's name may
// have there ({2}), the folder ({3}) and its limit of a name ({4}).
// "DML store: The store's name {0} has {1} bytes, more than the {2} bytes ..."
inline constexpr unsigned kStoreNameTooLongText = 653;

// kObjectExists or kObjectNotFound with its catalogue message.
Common::Error MakeStoreError(unsigned code, Common::Location location) noexcept;

// kStoreFailed with the text "DML store: " and `detail` (copied).
Common::Error MakeStoreFailure(const char* detail, Common::Location location);

// `code` with the catalogue text `key`, {0}, {1}... filled with `arguments`
// (UTF-8).
Common::Error MakeCatalogueError(unsigned code, unsigned key, const std::vector<std::string>& arguments,
                                 Common::Location location);

} // namespace Service

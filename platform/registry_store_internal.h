#pragma once
// What the settings store's parts share among themselves: the text codec, the
// files with their cache, and the watch. Not for use outside the store.
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_store.h"

namespace qvn::platform::reg::detail {

// ASCII lower case, the form names are matched in.
std::string Lower(const std::string& s);
// A value name the file can hold: any text without control bytes ("" is the
// key's default value, written as @).
bool ValidName(const std::string& name);
// Adds the key and every parent that is missing; returns the key's entry.
Key& AddKey(Tree* tree, const std::string& normalised);

struct Loaded {
  std::shared_ptr<const Tree> tree;
  bool parsedCleanly = true;
  int firstBadLine = 0;  // 1-based; 0 when every line was read
  bool readable = true;
  std::string problem;  // why it cannot be read; "" when it can (or is missing)
};

// The current contents of a store file, from the cache when the file is the one
// read last time.
Loaded Load(const std::string& path);
std::string DirOf(const std::string& path);
// The store's folder is private to the service user; its parents are ordinary.
bool EnsureStoreDir(const std::string& dir);
// The path a store path stands for, link by link: the path itself, then each
// link's target, the last being the file (which need not exist yet). A link
// loop stops after as many steps as the system allows; such a store cannot be
// read, so it is never written.
std::vector<std::string> LinkChain(const std::string& path);

}  // namespace qvn::platform::reg::detail

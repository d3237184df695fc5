#pragma once

// The paths of the checkout and the build that CMake gave targets as definitions
// (cmake/relocatable.cmake): such a definition is a call of `path` with the name
// "<target>_<NAME>", answered by the build's generated tree_paths.cpp, so that no object names
// the folder it was built in. The text here is the same in every build.
namespace tavrolune_tree_paths {

const char* path(const char* name) noexcept;

}  // namespace tavrolune_tree_paths

#ifndef ZQPUB_REMOVETREE_H
#define ZQPUB_REMOVETREE_H

// Removes whatever is at path, a directory with everything below it included, the
// way "rm -rf" would, but without a shell and without ever following a symbolic
// link below the folder that holds path: the tree is walked through open directory
// descriptors, each directory opened with O_NOFOLLOW relative to its parent's, and
// every entry is removed relative to the descriptor of the directory it is in. A
// link met anywhere, path's own last component included, is removed itself and
// what it points at is left alone, so a directory swapped for a link while the
// removal runs leads it nowhere outside the tree. The folders leading to path are
// taken as they are.
//
// At most 64 directory levels below path are held open at once; anything deeper
// stays. Returns 0 when nothing is left at path, else -1 with errno set by the
// step that failed (EINVAL for an empty path or one ending in "." or "..").
int remove_tree(const char* path);

#endif

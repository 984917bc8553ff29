#!/usr/bin/env bash
# Fails when a source file includes one that its CMake target does not link,
# naming the file and line; every C++ source of the tree is read, and one that
# belongs to no target fails too. The edges are the CMake files' own: each
# target's sources and the targets it links (PUBLIC, PRIVATE or INTERFACE,
# followed through), read from the add_library/add_executable/
# target_link_libraries/target_sources calls and from the calls of the tree's
# own functions that make a target (qvn_library, qvn_test, qvn_bench,
# qvn_fuzz), with the links those functions add themselves. The include lines
# are read because CMake's link stops an upward dependency only where an
# out-of-line function is called, never one through a header alone (a type,
# an inline function, a template). Needs no build and no configure.
# Usage: tools/check-layers.sh [TREE]   (default: the tree this script is in)
#
# A file belongs to the targets that list it (by name or by a glob such as the
# GLOB of qvn_library, which takes the folder's *.cpp); a file no target lists
# (a header) belongs to the targets of the source of the same name beside it,
# else to every target with a source in its folder, else in the nearest folder
# above. It may include a file of its own targets and of any target one of
# them links. Where several targets compile one file (the preprocessor picks
# its lines per target), one of them must link what it includes.
set -euo pipefail
if [ $# -gt 1 ]; then
  echo "usage: $0 [TREE]" >&2
  exit 2
fi
cd "${1:-$(dirname "$0")/..}"

# Hidden folders and build folders are not read: those named build* and any
# other that holds a CMake cache.
skip=(-path './build*' -o -path './.*')
while IFS= read -r -d '' cache; do
  skip+=(-o -path "${cache%/CMakeCache.txt}")
done < <(find . -maxdepth 3 -path './.*' -prune -o -name CMakeCache.txt -print0)

tree_files() {  # tree_files <find name tests...>: the tree's files, NUL-separated
  find . \( "${skip[@]}" \) -prune -o -type f \( "$@" \) -print0 | sed -z 's|^\./||' | sort -z
}

# The targets, their sources and their links, one line each:
#   S <target> <path or glob from the top of the tree>
#   L <target> <linked target>
graph=$(tree_files -name CMakeLists.txt -o -name '*.cmake' | xargs -0 -r awk '
  { text[FILENAME] = text[FILENAME] $0 "\n" }
  FNR == 1 { files[++nf] = FILENAME }
  function dirname(p) { if (p !~ /\//) return ""; sub(/\/[^\/]*$/, "", p); return p }
  # Splits every file into commands: cmd[i] its name (lower case), file[i],
  # ntok[i] and tok[i, k] its arguments, with quotes taken off and comments out.
  function split_commands(f,   s, n, i, c, name, depth, cur, inq, have) {
    s = text[f]; n = length(s); i = 1
    while (i <= n) {
      c = substr(s, i, 1)
      if (c == "#") { while (i <= n && substr(s, i, 1) != "\n") i++; continue }
      if (c ~ /[A-Za-z_]/) {
        name = ""
        while (i <= n && substr(s, i, 1) ~ /[A-Za-z0-9_]/) { name = name substr(s, i, 1); i++ }
        while (i <= n && substr(s, i, 1) ~ /[ \t]/) i++
        if (substr(s, i, 1) != "(") continue
        i++; nc++; cmd[nc] = tolower(name); file[nc] = f; ntok[nc] = 0
        depth = 0; cur = ""; inq = 0; have = 0
        while (i <= n) {
          c = substr(s, i, 1)
          if (inq) {
            if (c == "\\") { cur = cur substr(s, i + 1, 1); i += 2; continue }
            if (c == "\"") inq = 0; else cur = cur c
            i++; continue
          }
          if (c == "\"") { inq = 1; have = 1; i++; continue }
          if (c == "#") { while (i <= n && substr(s, i, 1) != "\n") i++; continue }
          if (c ~ /[ \t\n]/ || c == "(" || c == ")") {
            if (have) { tok[nc, ++ntok[nc]] = cur; cur = ""; have = 0 }
            if (c == "(") depth++
            if (c == ")") { if (depth == 0) { i++; break } depth-- }
            i++; continue
          }
          cur = cur c; have = 1; i++
        }
        continue
      }
      i++
    }
  }
  # The token with the variables it names put in: the folder variables become
  # "@" (the top) and "@/<folder>", set() and file(GLOB) values their values
  # (a list as one token per item, joined by ";"); others stay as they are.
  function expand(t, dir,   out, v, val) {
    out = ""
    while (match(t, /\$\{[A-Za-z0-9_]+\}/)) {
      v = substr(t, RSTART + 2, RLENGTH - 3)
      if (v == "CMAKE_CURRENT_SOURCE_DIR" || v == "CMAKE_CURRENT_LIST_DIR")
        val = (dir == "" ? "@" : "@/" dir)
      else if (v == "PROJECT_SOURCE_DIR" || v == "CMAKE_SOURCE_DIR") val = "@"
      else if ((dir, v) in var) val = var[dir, v]
      else val = substr(t, RSTART, RLENGTH)
      out = out substr(t, 1, RSTART - 1) val
      t = substr(t, RSTART + RLENGTH)
    }
    return out t
  }
  # A source path from the top of the tree: "@/x" stands at the top, any
  # other path beside the CMake file.
  function source_path(p, dir,   parts, k, i, out, m) {
    if (p ~ /^@\//) p = substr(p, 3); else if (dir != "") p = dir "/" p
    m = split(p, parts, "/"); k = 0
    for (i = 1; i <= m; i++) {
      if (parts[i] == "" || parts[i] == ".") continue
      if (parts[i] == "..") { if (k > 0) k--; continue }
      out[++k] = parts[i]
    }
    p = ""
    for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
    return p
  }
  function add_source(t, p, dir,   n, items, j) {
    n = split(p, items, ";")
    for (j = 1; j <= n; j++)
      if (items[j] != "" && items[j] !~ /\$/ && items[j] !~ /^\$</)
        print "S", t, source_path(items[j], dir)
  }
  function add_link(t, l,   n, items, j) {
    n = split(l, items, ";")
    for (j = 1; j <= n; j++)
      if (items[j] != "" && items[j] !~ /[$<>]/) print "L", t, items[j]
  }
  function keyword(w) { return w ~ /^[A-Z][A-Z0-9_]*$/ }
  END {
    for (k = 1; k <= nf; k++) split_commands(files[k])
    # The functions first: which of them make a target of their first
    # argument, and what they link to it themselves.
    for (i = 1; i <= nc; i++) {
      if (cmd[i] == "function") { fn = tok[i, 1]; param = "${" tok[i, 2] "}"; infn[i] = 1; continue }
      if (cmd[i] == "endfunction") { fn = ""; infn[i] = 1; continue }
      if (fn == "") continue
      infn[i] = 1
      if ((cmd[i] == "add_library" || cmd[i] == "add_executable") && tok[i, 1] == param) makes[fn] = 1
      if (cmd[i] == "target_link_libraries" && tok[i, 1] == param)
        for (j = 2; j <= ntok[i]; j++)
          if (!keyword(tok[i, j]) && tok[i, j] !~ /\$/) own[fn] = own[fn] ";" tok[i, j]
    }
    for (i = 1; i <= nc; i++) {
      if (infn[i]) continue
      c = cmd[i]; dir = dirname(file[i])
      if (c == "set" && ntok[i] >= 1) {
        val = ""
        for (j = 2; j <= ntok[i]; j++) val = val (j > 2 ? ";" : "") expand(tok[i, j], dir)
        var[dir, tok[i, 1]] = val
      } else if (c == "file" && (tok[i, 1] == "GLOB" || tok[i, 1] == "GLOB_RECURSE") && ntok[i] >= 2) {
        val = ""
        for (j = 3; j <= ntok[i]; j++) {
          if (tok[i, j] == "CONFIGURE_DEPENDS" || tok[i, j] == "LIST_DIRECTORIES" ||
              tok[i, j] == "true" || tok[i, j] == "false") continue
          val = val (val == "" ? "" : ";") expand(tok[i, j], dir)
        }
        var[dir, tok[i, 2]] = val
      } else if ((c == "add_library" || c == "add_executable") && ntok[i] >= 1) {
        t = expand(tok[i, 1], dir)
        print "T", t
        for (j = 2; j <= ntok[i]; j++) {
          w = tok[i, j]
          if (w == "ALIAS") { add_link(t, expand(tok[i, j + 1], dir)); break }
          if (keyword(w) || w == "IMPORTED") continue
          add_source(t, expand(w, dir), dir)
        }
      } else if (c == "target_sources" && ntok[i] >= 1) {
        t = expand(tok[i, 1], dir)
        for (j = 2; j <= ntok[i]; j++)
          if (!keyword(tok[i, j])) add_source(t, expand(tok[i, j], dir), dir)
      } else if (c == "target_link_libraries" && ntok[i] >= 1) {
        t = expand(tok[i, 1], dir)
        for (j = 2; j <= ntok[i]; j++)
          if (!keyword(tok[i, j])) add_link(t, expand(tok[i, j], dir))
      } else if (c in makes && ntok[i] >= 1) {
        # The tree s own target functions: SOURCES lists sources, GLOB takes
        # the folder s *.cpp and GLOB_DIRS those of the folders it names, and
        # *_DEPS and LIBS list the links; another keyword ends a list.
        t = expand(tok[i, 1], dir); mode = ""
        print "T", t
        add_link(t, own[c])
        # A variable may hold keywords too (a list of further arguments).
        for (j = 2; j <= ntok[i]; j++) {
          n = split(expand(tok[i, j], dir), items, ";")
          for (m = 1; m <= n; m++) {
            w = items[m]
            if (keyword(w)) {
              mode = (w == "SOURCES" ? "src" : w == "GLOB_DIRS" ? "dirs" : \
                      (w == "LIBS" || w ~ /_DEPS$/) ? "link" : "")
              if (w == "GLOB") add_source(t, "*.cpp", dir)
              continue
            }
            if (mode == "src") add_source(t, w, dir)
            else if (mode == "dirs") add_source(t, w "/*.cpp", dir)
            else if (mode == "link") add_link(t, w)
          }
        }
      }
    }
  }')

if ! tree_files -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inc' \
    -o -name '*.ipp' -o -name '*.inl' -o -name '*.tpp' \
    -o -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' |
  xargs -0 -r awk -v graph="$graph" '
    function dirname(p) { if (p !~ /\//) return ""; sub(/\/[^\/]*$/, "", p); return p }
    function stem(p) { sub(/^.*\//, "", p); sub(/\.[^.]*$/, "", p); return p }
    function glob_regex(g) {
      gsub(/[.+?^$()|{}\[\]\\]/, "\\\\&", g); gsub(/\*/, "[^/]*", g)
      return "^" g "$"
    }
    # The targets whose sources name p, as " a b ", or "".
    function listed(p,   i, out) {
      out = ((p in exact) ? exact[p] : "")
      for (i = 1; i <= ng; i++)
        if (p ~ globre[i] && index(out, " " globt[i] " ") == 0)
          out = (out == "" ? " " : out) globt[i] " "
      return out
    }
    function add_to(list, t) {
      return index(list, " " t " ") ? list : (list == "" ? " " : list) t " "
    }
    # The targets file p belongs to (see the top of this script), as " a b ".
    function owners(p,   o, d, s, e, ends, n) {
      if (p in owner) return owner[p]
      o = listed(p)
      if (o == "" && p !~ /\.(c|cc|cpp|cxx)$/) {
        d = dirname(p); s = (d == "" ? "" : d "/") stem(p)
        n = split("cpp cc c cxx", ends, " ")
        for (e = 1; e <= n && o == ""; e++) if ((s "." ends[e]) in tree) o = listed(s "." ends[e])
      }
      if (o == "") {
        d = dirname(p)
        while (o == "") {
          if (d in home) o = home[d]
          if (d == "") break
          d = dirname(d)
        }
      }
      owner[p] = o
      return o
    }
    function reaches(a, b,   stack, sp, t, n, i, l, seen) {
      if (a == b) return 1
      if ((a, b) in reached) return reached[a, b]
      sp = 0; stack[++sp] = a; seen[a] = 1
      while (sp > 0) {
        t = stack[sp--]
        n = split(links[t], l, " ")
        for (i = 1; i <= n; i++) {
          if (l[i] == b) { reached[a, b] = 1; return 1 }
          if (!(l[i] in seen)) { seen[l[i]] = 1; stack[++sp] = l[i] }
        }
      }
      reached[a, b] = 0
      return 0
    }
    function allowed(from, to,   a, b, na, nb, i, j) {
      na = split(from, a, " "); nb = split(to, b, " ")
      for (i = 1; i <= na; i++) for (j = 1; j <= nb; j++) if (reaches(a[i], b[j])) return 1
      return 0
    }
    function names(list,   s) {
      s = list; gsub(/^ +| +$/, "", s); gsub(/ +/, " or ", s)
      return s
    }
    # The path with its "." and ".." steps taken; "" when it leaves the tree.
    function normal(p,   parts, n, i, out, k) {
      n = split(p, parts, "/"); k = 0
      for (i = 1; i <= n; i++) {
        if (parts[i] == "" || parts[i] == ".") continue
        if (parts[i] == "..") { if (k == 0) return ""; k--; continue }
        out[++k] = parts[i]
      }
      p = ""
      for (i = 1; i <= k; i++) p = p (i > 1 ? "/" : "") out[i]
      return p
    }
    BEGIN {
      n = split(graph, rows, "\n")
      for (i = 1; i <= n; i++) {
        split(rows[i], f, " ")
        if (f[1] == "S") {
          if (f[3] ~ /\*/) { globre[++ng] = glob_regex(f[3]); globt[ng] = f[2] }
          else exact[f[3]] = add_to(exact[f[3]], f[2])
        } else if (f[1] == "L" && f[2] != f[3]) links[f[2]] = links[f[2]] " " f[3]
      }
      for (i = 1; i < ARGC; i++) tree[ARGV[i]] = 1
      # Each folder holds the targets of the sources listed in it.
      for (i = 1; i < ARGC; i++) {
        o = listed(ARGV[i])
        if (o == "") continue
        d = dirname(ARGV[i]); m = split(o, t, " ")
        for (j = 1; j <= m; j++) home[d] = add_to(home[d], t[j])
      }
      # Also an empty file, which has no first line to be seen at.
      for (i = 1; i < ARGC; i++)
        if (owners(ARGV[i]) == "") {
          printf "%s: belongs to no target: no CMake target lists it or has a source in its folder\n", ARGV[i]
          bad = 1
        }
    }
    FNR == 1 {
      self = owners(FILENAME)
      dir = dirname(FILENAME)
    }
    /^[ \t]*#[ \t]*include[ \t]*["<]/ {
      inc = $0
      quoted = inc ~ /include[ \t]*"/
      sub(/^[^"<]*["<]/, "", inc); sub(/[">].*$/, "", inc)
      # A quoted name is looked for next to the includer first, as the
      # compiler does; the tree writes paths from its top, and a bare name
      # or one with "." steps always stands next to the includer.
      path = inc
      if (quoted && (index(inc, "/") == 0 || inc ~ /^\.\.?\// || ((dir == "" ? "" : dir "/") inc) in tree))
        path = (dir == "" ? "" : dir "/") inc
      path = normal(path)
      if (self == "" || !(path in tree)) next
      target = owners(path)
      if (target == "" || allowed(self, target)) next
      printf "%s:%d: includes \"%s\" of %s, which %s does not link\n", FILENAME, FNR, inc,
             names(target), names(self)
      bad = 1
    }
    END { exit bad }'
then
  echo "check-layers: an include goes where its target does not link (or a file belongs to no target)" >&2
  exit 1
fi

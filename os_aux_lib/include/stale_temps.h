// Clean-up of what a killed save leaves behind. The unit writes files that
// must survive power loss to a temporary name beside the file, syncs it and
// renames it over the file; a process killed between the create and the
// rename leaves the temporary. Its names are the file's own name followed by
// ".tmp", by "." and six characters of [A-Za-z0-9] (mkstemp), or by ".tmp"
// and six such characters.
#pragma once

#include <string>
#include <vector>

// One folder and the names of the files the unit saves there through a
// temporary: `fixed` those saved through file + ".tmp", `random` those saved
// through a mkstemp name (file + ".XXXXXX" or file + ".tmpXXXXXX"). A name may
// hold the wildcards of fnmatch ("pyrrin*.cfg").
struct stale_temp_rule {
  std::string dir;
  std::vector<std::string> fixed;
  std::vector<std::string> random;
};

// True when `name` is a temporary name of a file of the rule.
bool is_stale_temp_name(const std::string& name, const stale_temp_rule& rule);

// Removes, in each rule's folder (a real path, not followed below), the
// regular files whose names are temporaries of the rule's files. Nothing
// else is touched: no other name, no link, no folder. Returns how many were
// removed; each removal is logged.
int remove_stale_temps(const std::vector<stale_temp_rule>& rules);

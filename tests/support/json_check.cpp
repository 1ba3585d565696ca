// Python's json module as the judge of JSON output (see json_check.h).
#include "support/json_check.h"

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The script runs as python3 script mode doc [schema]. Value mode prints the canonical dump.
// Schema mode walks the document and the schema together and prints one line per mismatch, with a
// path such as $.a[2]. The exit status is 1 on a parse error or any mismatch.
const char CHECKER[] = R"PY(
import json, sys
mode = sys.argv[1]
try:
    doc = json.load(open(sys.argv[2], encoding='utf-8'))
except ValueError as e:
    print('PARSE ERROR: %s' % e)
    sys.exit(1)
if mode == 'value':
    print(json.dumps(doc, ensure_ascii=True, sort_keys=True))
    sys.exit(0)
schema = json.load(open(sys.argv[3]))
errors = []
def fits(v, t):
    if t == 'any': return True
    if t == 'int': return isinstance(v, int) and not isinstance(v, bool)
    if t == 'str': return isinstance(v, str)
    if t == 'bool': return isinstance(v, bool)
    if t == 'null': return v is None
    raise SystemExit('bad schema type ' + t)
def check(v, s, path):
    if isinstance(s, dict):
        if not isinstance(v, dict):
            errors.append('%s: not an object' % path); return
        names = {k.rstrip('?'): k.endswith('?') for k in s}
        for k, optional in names.items():
            if k not in v:
                if not optional: errors.append('%s: no member %s' % (path, k))
                continue
            check(v[k], s[k + '?' if optional else k], path + '.' + k)
        for k in v:
            if k not in names: errors.append('%s: unexpected member %s' % (path, k))
    elif isinstance(s, list):
        if not isinstance(v, list):
            errors.append('%s: not an array' % path); return
        for i, e in enumerate(v): check(e, s[0], '%s[%d]' % (path, i))
    elif not any(fits(v, t) for t in s.split('|')):
        errors.append('%s: %r is not %s' % (path, v, s))
check(doc, schema, '$')
print('\n'.join(errors))
sys.exit(1 if errors else 0)
)PY";

std::string write_temp(const std::string &text)
{
    char path[] = "/tmp/kvn_json_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    size_t done = 0;
    while (done < text.size()) {
        // write can take fewer bytes than asked, so this loops until all are written or write
        // returns 0 or less.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    return path;
}

// The script, document and schema each go to their own temp file. python3 runs with standard error
// merged into the captured output, and all three files are unlinked afterwards.
std::string run_checker(const char *mode, const std::string &doc, const std::string &schema)
{
    std::string script = write_temp(CHECKER);
    std::string docfile = write_temp(doc);
    std::string schemafile = write_temp(schema);
    // The paths come from mkstemp and hold no blanks, so no quoting is needed.
    std::string cmd = "python3 " + script + " " + mode + " " + docfile + " " + schemafile + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p != nullptr) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int status = pclose(p);
        // A nonzero exit with no output still gives a non-empty result, so a caller never reads it
        // as success.
        if (status != 0 && out.empty())
            out = "python3 failed";
    } else {
        out = "cannot run python3";
    }
    unlink(script.c_str());
    unlink(docfile.c_str());
    unlink(schemafile.c_str());
    // print ends with a newline. Stripping it lets a clean schema check return exactly "".
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

}  // namespace

bool python_json_available()
{
    // -1 means not yet probed, then 1 or 0, so system runs at most once per process.
    static int available = -1;
    if (available < 0)
        available = system("python3 -c 'import json' >/dev/null 2>&1") == 0 ? 1 : 0;
    return available == 1;
}

std::string json_schema_errors(const std::string &doc, const std::string &schema)
{
    return run_checker("schema", doc, schema);
}

std::string json_python_value(const std::string &doc)
{
    // The empty schema is still written to a file but is not read in value mode.
    return run_checker("value", doc, "");
}

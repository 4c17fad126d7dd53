/*
 * Runs external tools and turns their failures into the service's errors, with the wording for an
 * unsuccessful exit left to the caller. make_private_directory builds on run_tool: it has mktemp
 * create the directory, checks the printed path and then fixes the mode.
 */
#include "src/updater/tools.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/platform/paths.hpp"
#include "libs/zelq_common/src/text.hpp"
#include "src/ipc/os_error.hpp"

namespace updater {

namespace text = zelq_common::text;
using zelq_common::Error;
using zelq_common::fail;

Error tool_error(const platform::ToolError& error) {
    return error.err != 0 ? ipc::os_error(error.err) : Error::other(error.text);
}

Result<platform::ToolOutput> run_tool(const std::string& tool, const std::vector<std::string>& args,
                                      const ToolFailureText& failed) {
    auto out = platform::run_tool(tool, args);
    if (!out) return fail(tool_error(out.error()));
    if (!out->status.success()) return fail(Error::other(failed(*out)));
    // The move is written out because *out is not a plain local variable, and returning it as it
    // stands would copy the captured output.
    return std::move(*out);
}

Result<std::string> make_private_directory(std::string_view prefix, const PrivateDirectoryTexts& texts) {
    const auto p = platform::paths();
    auto made = run_tool(p.mktemp, {"-d", p.tmp + "/" + std::string(prefix) + "XXXXXX"}, texts.failed);
    if (!made) return fail(made.error());
    if (auto bad = text::utf8_error(made->standard_output))
        return fail(Error::invalid_data(texts.not_utf8 + *bad));
    std::string dir(text::trim(made->standard_output));
    if (dir.empty()) return fail(Error::other(texts.empty));
    if (::chmod(dir.c_str(), 0700) != 0) {
        // Saved first, because rmdir may overwrite errno.
        const int err = errno;
        ::rmdir(dir.c_str());  // just made, and still empty
        return fail(ipc::os_error(err));
    }
    return dir;
}

}  // namespace updater

/*
 * Turns an exception and those nested inside it into text, either the whole chain for a stream or
 * just the innermost description. Both public functions have unwind() flatten the exception into a
 * list of links, outermost first, and then read that list. A null exception pointer gives an empty
 * list.
 */
#include "slicing/failure_trace.h"

#include "raster/error.h"

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include <cstdlib>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

namespace korvel {
namespace {

std::string type_name(const std::type_info& type)
{
#if !defined(__GNUC__)
    return type.name();  // MSVC's names are readable already
#else
    int status = 0;
    // __cxa_demangle returns a malloc'ed buffer, so free() has to release it; when it fails, the
    // mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                 std::free);
    return status == 0 && name ? name.get() : type.name();
#endif
}

struct Link {
    std::string kind;
    std::string description;
};

// The chain from the outermost exception to the root cause.
std::vector<Link> unwind(std::exception_ptr failure)
{
    std::vector<Link> chain;
    while (failure) {
        std::exception_ptr inner;
        try {
            std::rethrow_exception(failure);
        } catch (const raster::Error& error) {
            chain.push_back({"raster::Error [" + std::string(raster::kind_name(error.kind())) + "]", error.what()});
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&error))
                inner = nested->nested_ptr();
        } catch (const std::bad_alloc& error) {
            // Caught ahead of std::exception, its base, so that the fixed text replaces what().
            chain.push_back({type_name(typeid(error)), "内存不足，无法完成分割"});
        } catch (const std::exception& error) {
            chain.push_back({type_name(typeid(error)), error.what()});
            if (auto* nested = dynamic_cast<const std::nested_exception*>(&error))
                inner = nested->nested_ptr();
        } catch (...) {
            chain.push_back({"unknown exception", "未知错误"});
        }
        // Still null when nothing was nested, which ends the loop.
        failure = inner;
    }
    return chain;
}

}  // namespace

std::string root_description(const std::exception_ptr& failure)
{
    const std::vector<Link> chain = unwind(failure);
    return chain.empty() ? std::string() : chain.back().description;
}

void write_failure_trace(std::ostream& out, const std::exception_ptr& failure)
{
    const std::vector<Link> chain = unwind(failure);
    out << "Korvel: slicing failed\n";
    // Written as i + 1 < size() because size() - 1 would wrap round on an empty chain. Three links
    // give two context lines, then the root with its kind.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
        out << "  while " << chain[i].description << "\n";
    if (!chain.empty())
        out << chain.back().kind << ": " << chain.back().description << "\n";
    out.flush();
}

}  // namespace korvel

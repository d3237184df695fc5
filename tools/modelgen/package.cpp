/*
 * Builds a zip archive in memory with libarchive and appends it directly after the model bytes, so
 * one file carries the model followed by the zip. The write callback gathers libarchive's output
 * into a vector; entries are written in order, each with its own compression choice. With no
 * entries, the model is returned unchanged, and any libarchive failure becomes an Io error
 * carrying libarchive's message.
 */
#include "tools/modelgen/package.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

namespace tavrolune_tools {

namespace {

// Write callback: grows the vector passed as client data and reports every byte as accepted.
la_ssize_t append(struct archive* /*archive*/, void* sink, const void* bytes, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(sink);
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    out->insert(out->end(), p, p + length);
    return static_cast<la_ssize_t>(length);
}

tavrolune::Error archive_error(struct archive* a, const std::string& what) {
    const char* text = archive_error_string(a);
    return tavrolune::Error{tavrolune::ErrorKind::Io,
                            what + ": " + (text != nullptr ? text : "unknown libarchive error")};
}

}  // namespace

tavrolune::Result<std::vector<std::uint8_t>> write_package(std::vector<std::uint8_t> model,
                                                           const std::vector<ZipEntry>& entries) {
    // With no entries, no zip is written at all, not even an empty one.
    if (entries.empty()) return model;
    std::vector<std::uint8_t> zip;
    const std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_write_new(),
                                                                      archive_write_free);
    // One byte per last block stops libarchive from padding the output to its block size.
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
        archive_write_open(a.get(), &zip, nullptr, append, nullptr) != ARCHIVE_OK)
        return archive_error(a.get(), "open zip writer");
    for (const ZipEntry& e : entries) {
        // Compression is a writer setting and has to be chosen before each entry's header.
        if (e.compress)
            archive_write_zip_set_compression_deflate(a.get());
        else
            archive_write_zip_set_compression_store(a.get());
        const std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.name.c_str());
        archive_entry_set_mtime(entry.get(), 0, 0);  // the same package from the same inputs
        // A symlink's content is its target path; it carries no data, so its size is 0.
        if (e.symlink) {
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_perm(entry.get(), 0777);
            archive_entry_set_symlink(entry.get(), e.content.c_str());
            archive_entry_set_size(entry.get(), 0);
        } else {
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        }
        if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK)
            return archive_error(a.get(), "write " + e.name);
        // Empty regular files and symlinks write a header only.
        if (!e.symlink && !e.content.empty() &&
            archive_write_data(a.get(), e.content.data(), e.content.size()) !=
                static_cast<la_ssize_t>(e.content.size()))
            return archive_error(a.get(), "write " + e.name);
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) return archive_error(a.get(), "finish zip");
    // The zip goes after the model bytes, so the model's own offsets stay unchanged.
    model.insert(model.end(), zip.begin(), zip.end());
    return model;
}

}  // namespace tavrolune_tools

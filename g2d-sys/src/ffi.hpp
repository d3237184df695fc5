#pragma once

// The G2D entry points as this binding sees them. The library is loaded at run time and never
// linked, so these declarations only give the entry table its types; nothing here is defined.
// Surface records are passed by address and come in two layouts (see surface.hpp), hence `void*`.
// Enumerations of the library's API are taken as plain ints.

extern "C" {

struct g2d_buf;  // the library's buffer record; never read by this binding

int g2d_open(void** handle);
int g2d_close(void* handle);
int g2d_make_current(void* handle, int hardware_type);
int g2d_clear(void* handle, void* area);
int g2d_blit(void* handle, void* source, void* destination);
int g2d_copy(void* handle, g2d_buf* destination, g2d_buf* source, int size);
int g2d_multi_blit(void* handle, void** surface_pairs, int layers);
int g2d_query_hardware(int hardware_type, int* available);
int g2d_query_feature(void* handle, int feature, int* available);
int g2d_query_cap(int cap, int* enabled);
int g2d_enable(void* handle, int cap);
int g2d_disable(void* handle, int cap);
int g2d_cache_op(g2d_buf* buffer, int operation);
g2d_buf* g2d_alloc(int size, int cacheable);
g2d_buf* g2d_buf_from_fd(int fd);
int g2d_buf_export_fd(g2d_buf* buffer);
g2d_buf* g2d_buf_from_virt_addr(void* address, int size);
int g2d_free(g2d_buf* buffer);
int g2d_flush(void* handle);
int g2d_finish(void* handle);

}  // extern "C"

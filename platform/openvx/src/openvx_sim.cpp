// Vision graph stand-in over host memory (see openvx_sim.h).
#include "openvx_sim.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {
enum class kind : uint32_t { context = 0x43545856, image = 0x47495856, graph = 0x52475856, node = 0x444e5856 };
}

struct _vx_reference {
  explicit _vx_reference(kind k) : magic(k) {}
  kind magic;
};

struct _vx_context : _vx_reference {
  _vx_context() : _vx_reference(kind::context) {}
};

struct _vx_image : _vx_reference {
  _vx_image() : _vx_reference(kind::image) {}
  vx_uint32 width = 0, height = 0;
  vx_df_image format = 0;
  int bpp = 0;
  std::vector<uint8_t> data;
  vx_map_id mapped = 0;  // the open mapping, 0 for none
  vx_map_id next_map = 1;
};

struct _vx_node : _vx_reference {
  _vx_node() : _vx_reference(kind::node) {}
  vx_image in = nullptr;
  vx_image out = nullptr;
};

struct _vx_graph : _vx_reference {
  _vx_graph() : _vx_reference(kind::graph) {}
  std::vector<std::unique_ptr<_vx_node>> nodes;
  bool verified = false;
};

namespace {
template <class T>
bool is(const T* r, kind k) {
  return r && static_cast<const _vx_reference*>(r)->magic == k;
}

int bytes_per_pixel(vx_df_image f) {
  if (f == VX_DF_IMAGE_U8) return 1;
  if (f == VX_DF_IMAGE_RGB) return 3;
  return 0;
}

template <class T>
vx_status release(T** p, kind k) {
  if (!p || !is(*p, k)) return VX_ERROR_INVALID_REFERENCE;
  (*p)->magic = kind{};
  delete *p;
  *p = nullptr;
  return VX_SUCCESS;
}
}  // namespace

vx_reference vx_ref(vx_context c) { return c; }
vx_reference vx_ref(vx_image i) { return i; }
vx_reference vx_ref(vx_graph g) { return g; }
vx_reference vx_ref(vx_node n) { return n; }

vx_context vxCreateContext() { return new (std::nothrow) _vx_context(); }

vx_status vxReleaseContext(vx_context* context) { return release(context, kind::context); }

vx_status vxGetStatus(vx_reference ref) {
  if (!ref) return VX_ERROR_NO_RESOURCES;
  switch (ref->magic) {
    case kind::context:
    case kind::image:
    case kind::graph:
    case kind::node:
      return VX_SUCCESS;
  }
  return VX_ERROR_INVALID_REFERENCE;
}

vx_image vxCreateImage(vx_context context, vx_uint32 width, vx_uint32 height, vx_df_image format) {
  const int bpp = bytes_per_pixel(format);
  if (!is(context, kind::context) || width == 0 || height == 0 || bpp == 0) return nullptr;
  auto* img = new (std::nothrow) _vx_image();
  if (!img) return nullptr;
  try {
    img->data.assign(static_cast<size_t>(width) * height * static_cast<size_t>(bpp), 0);
  } catch (const std::bad_alloc&) {
    delete img;
    return nullptr;
  }
  img->width = width;
  img->height = height;
  img->format = format;
  img->bpp = bpp;
  return img;
}

vx_status vxReleaseImage(vx_image* image) { return release(image, kind::image); }

vx_graph vxCreateGraph(vx_context context) {
  if (!is(context, kind::context)) return nullptr;
  return new (std::nothrow) _vx_graph();
}

vx_status vxReleaseGraph(vx_graph* graph) { return release(graph, kind::graph); }

vx_node vxCopyNode(vx_graph graph, vx_reference input, vx_reference output) {
  if (!is(graph, kind::graph) || !is(input, kind::image) || !is(output, kind::image)) return nullptr;
  auto n = std::unique_ptr<_vx_node>(new (std::nothrow) _vx_node());
  if (!n) return nullptr;
  n->in = static_cast<vx_image>(input);
  n->out = static_cast<vx_image>(output);
  vx_node h = n.get();
  try {
    graph->nodes.push_back(std::move(n));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  graph->verified = false;
  return h;
}

// The graph keeps the node; the caller's handle goes.
vx_status vxReleaseNode(vx_node* node) {
  if (!node || !is(*node, kind::node)) return VX_ERROR_INVALID_REFERENCE;
  *node = nullptr;
  return VX_SUCCESS;
}

vx_status vxVerifyGraph(vx_graph graph) {
  if (!is(graph, kind::graph)) return VX_ERROR_INVALID_REFERENCE;
  graph->verified = false;
  for (const auto& n : graph->nodes) {
    if (!is(n->in, kind::image) || !is(n->out, kind::image)) return VX_ERROR_INVALID_REFERENCE;
    if (n->in->format != n->out->format) return VX_ERROR_INVALID_FORMAT;
    if (n->in->width != n->out->width || n->in->height != n->out->height) return VX_ERROR_INVALID_DIMENSION;
  }
  graph->verified = true;
  return VX_SUCCESS;
}

vx_status vxProcessGraph(vx_graph graph) {
  if (!is(graph, kind::graph)) return VX_ERROR_INVALID_REFERENCE;
  if (!graph->verified) {
    const vx_status s = vxVerifyGraph(graph);
    if (s != VX_SUCCESS) return s;
  }
  for (const auto& n : graph->nodes) {
    if (n->in->mapped || n->out->mapped) return VX_FAILURE;  // an image is mapped by its user
    if (n->in != n->out) std::memcpy(n->out->data.data(), n->in->data.data(), n->in->data.size());
  }
  return VX_SUCCESS;
}

vx_status vxMapImagePatch(vx_image image, const vx_rectangle_t* rect, vx_uint32 plane_index, vx_map_id* map_id,
                          vx_imagepatch_addressing_t* addr, void** ptr, vx_int32 usage, vx_int32 mem_type,
                          vx_uint32 /*flags*/) {
  if (!is(image, kind::image)) return VX_ERROR_INVALID_REFERENCE;
  if (!rect || !map_id || !addr || !ptr || plane_index != 0) return VX_ERROR_INVALID_PARAMETERS;
  if (usage != VX_READ_ONLY && usage != VX_WRITE_ONLY && usage != VX_READ_AND_WRITE) return VX_ERROR_INVALID_PARAMETERS;
  if (mem_type != VX_MEMORY_TYPE_HOST) return VX_ERROR_NOT_SUPPORTED;
  if (rect->start_x >= rect->end_x || rect->start_y >= rect->end_y || rect->end_x > image->width ||
      rect->end_y > image->height)
    return VX_ERROR_INVALID_PARAMETERS;
  if (image->mapped) return VX_FAILURE;
  const auto stride_y = static_cast<vx_int32>(image->width) * image->bpp;
  addr->dim_x = rect->end_x - rect->start_x;
  addr->dim_y = rect->end_y - rect->start_y;
  addr->stride_x = image->bpp;
  addr->stride_y = stride_y;
  *ptr = image->data.data() + static_cast<size_t>(rect->start_y) * static_cast<size_t>(stride_y) +
         static_cast<size_t>(rect->start_x) * static_cast<size_t>(image->bpp);
  image->mapped = image->next_map++;
  *map_id = image->mapped;
  return VX_SUCCESS;
}

vx_status vxUnmapImagePatch(vx_image image, vx_map_id map_id) {
  if (!is(image, kind::image)) return VX_ERROR_INVALID_REFERENCE;
  if (!image->mapped || image->mapped != map_id) return VX_ERROR_INVALID_PARAMETERS;
  image->mapped = 0;
  return VX_SUCCESS;
}

// Vision graph stand-in: the part of the board's OpenVX library that the AI
// encode stage's diagnostics use — a context, 2D images (one-byte and
// interleaved three-byte pixels), graphs with image-copy nodes, and
// image-patch mapping for reading and writing.
//
// Images live in host memory. A graph keeps its nodes until the graph is
// released; a node and a graph refer to their images, which must outlive
// them. Releasing a handle clears it.
#pragma once

#include <cstdint>

typedef int32_t vx_status;
typedef uint32_t vx_uint32;
typedef int32_t vx_int32;
typedef uint32_t vx_df_image;
typedef uintptr_t vx_map_id;

enum : vx_status {
  VX_SUCCESS = 0,
  VX_FAILURE = -1,
  VX_ERROR_NOT_SUPPORTED = -3,
  VX_ERROR_NO_RESOURCES = -7,
  VX_ERROR_NO_MEMORY = -8,
  VX_ERROR_INVALID_PARAMETERS = -10,
  VX_ERROR_INVALID_REFERENCE = -12,
  VX_ERROR_INVALID_FORMAT = -14,
  VX_ERROR_INVALID_DIMENSION = -15,
  VX_ERROR_INVALID_GRAPH = -18,
};

constexpr vx_df_image vx_df_code(char a, char b, char c, char d) {
  return static_cast<vx_uint32>(a) | static_cast<vx_uint32>(b) << 8 | static_cast<vx_uint32>(c) << 16 |
         static_cast<vx_uint32>(d) << 24;
}
constexpr vx_df_image VX_DF_IMAGE_U8 = vx_df_code('U', '0', '0', '8');   // one byte per pixel
constexpr vx_df_image VX_DF_IMAGE_RGB = vx_df_code('R', 'G', 'B', '2');  // three interleaved bytes per pixel

// Access and memory kinds of a mapping.
enum vx_accessor_e : int32_t { VX_READ_ONLY = 1, VX_WRITE_ONLY = 2, VX_READ_AND_WRITE = 3 };
enum vx_memory_type_e : int32_t { VX_MEMORY_TYPE_NONE = 0, VX_MEMORY_TYPE_HOST = 1 };
constexpr vx_uint32 VX_NOGAP_X = 1;

struct vx_rectangle_t {
  vx_uint32 start_x, start_y, end_x, end_y;  // end exclusive
};

// How a mapped patch is laid out: pixel (x, y) of the patch lies at
// ptr + y * stride_y + x * stride_x.
struct vx_imagepatch_addressing_t {
  vx_uint32 dim_x, dim_y;
  vx_int32 stride_x, stride_y;
};

struct _vx_reference;
struct _vx_context;
struct _vx_image;
struct _vx_graph;
struct _vx_node;
typedef _vx_reference* vx_reference;
typedef _vx_context* vx_context;
typedef _vx_image* vx_image;
typedef _vx_graph* vx_graph;
typedef _vx_node* vx_node;

vx_context vxCreateContext();
vx_status vxReleaseContext(vx_context* context);
// VX_SUCCESS for a valid object, an error code otherwise (null included).
vx_status vxGetStatus(vx_reference ref);
vx_reference vx_ref(vx_context c);
vx_reference vx_ref(vx_image i);
vx_reference vx_ref(vx_graph g);
vx_reference vx_ref(vx_node n);

// Null for a zero size, an unknown format or without a context.
vx_image vxCreateImage(vx_context context, vx_uint32 width, vx_uint32 height, vx_df_image format);
vx_status vxReleaseImage(vx_image* image);

vx_graph vxCreateGraph(vx_context context);
vx_status vxReleaseGraph(vx_graph* graph);
// A node that copies the input image into the output image when the graph
// runs; null without a graph or with a reference that is not an image.
vx_node vxCopyNode(vx_graph graph, vx_reference input, vx_reference output);
vx_status vxReleaseNode(vx_node* node);
// Checks every node: images of the same size and format.
vx_status vxVerifyGraph(vx_graph graph);
// Runs the nodes in their order (verifying first when needed).
vx_status vxProcessGraph(vx_graph graph);

// Maps the rectangle of plane 0 of an image (host memory only); one mapping
// per image at a time. Data written through a write mapping is in the image
// after vxUnmapImagePatch.
vx_status vxMapImagePatch(vx_image image, const vx_rectangle_t* rect, vx_uint32 plane_index, vx_map_id* map_id,
                          vx_imagepatch_addressing_t* addr, void** ptr, vx_int32 usage, vx_int32 mem_type,
                          vx_uint32 flags);
vx_status vxUnmapImagePatch(vx_image image, vx_map_id map_id);

// Diagnostic functions of the AI encode stage (see ai_encode/ai_diag.h).
#include "ai_encode/ai_diag.h"

#include <fstream>
#include <iostream>

namespace {

bool write_rows(std::ostream& out, const uint8_t* buf, int row_bytes, int height, int stride) {
  if (!buf || row_bytes < 0 || height < 0) return false;
  for (int y = 0; y < height && out.good(); ++y)
    out.write(reinterpret_cast<const char*>(buf + static_cast<int64_t>(y) * stride), row_bytes);
  return out.good();
}

struct mapped_patch {
  vx_map_id id = 0;
  vx_imagepatch_addressing_t addr{};
  uint8_t* ptr = nullptr;
};

// Maps the width x height patch at the image's origin for the given use.
vx_status map_image(vx_image image, vx_uint32 width, vx_uint32 height, vx_int32 usage, mapped_patch& m) {
  const vx_rectangle_t r{0, 0, width, height};
  void* p = nullptr;
  const vx_status s = vxMapImagePatch(image, &r, 0, &m.id, &m.addr, &p, usage, VX_MEMORY_TYPE_HOST, VX_NOGAP_X);
  m.ptr = static_cast<uint8_t*>(p);
  return s;
}

// Maps an image for reading and writes its rows (row_bytes each) to `path`.
bool save_rows(vx_image image, vx_uint32 width, vx_uint32 height, int bytes_per_pixel, const std::string& path,
               const char* map_failed, const char* saved, bool path_after_map_failure) {
  mapped_patch m;
  const vx_status s = map_image(image, width, height, VX_READ_ONLY, m);
  if (s != VX_SUCCESS) {
    std::cerr << map_failed;
    if (path_after_map_failure) std::cerr << path;
    std::cerr << std::endl;
    return false;
  }
  std::ofstream out(path, std::ios::binary);
  bool ok = false;
  if (!out) {
    std::cerr << "Failed to open file: " << path << std::endl;
  } else {
    ok = true;
    for (vx_uint32 y = 0; y < height && ok; ++y) {
      const uint8_t* row = m.ptr + static_cast<int64_t>(y) * m.addr.stride_y;
      if (m.addr.stride_x == bytes_per_pixel) {
        out.write(reinterpret_cast<const char*>(row), static_cast<std::streamsize>(width) * bytes_per_pixel);
      } else {
        for (vx_uint32 x = 0; x < width; ++x)
          out.write(reinterpret_cast<const char*>(row + static_cast<int64_t>(x) * m.addr.stride_x), bytes_per_pixel);
      }
      ok = out.good();
    }
    out.close();
    ok = ok && !out.fail();
    if (ok) std::cout << saved << path << std::endl;
  }
  vxUnmapImagePatch(image, m.id);
  return ok;
}

}  // namespace

bool write_raw_frame(std::ostream& out, const uint8_t* buf, int width, int height, int stride) {
  return write_rows(out, buf, width * 3, height, stride);
}

bool write_raw_frame_one_channle(std::ostream& out, const uint8_t* buf, int width, int height, int stride) {
  return write_rows(out, buf, width, height, stride);
}

vx_status copy_image_with_graph(vx_context context, vx_image src, vx_image dst) {
  vx_graph graph = vxCreateGraph(context);
  if (vxGetStatus(vx_ref(graph)) != VX_SUCCESS) return VX_ERROR_NO_RESOURCES;
  vx_node node = vxCopyNode(graph, vx_ref(src), vx_ref(dst));
  if (vxGetStatus(vx_ref(node)) != VX_SUCCESS) {
    vxReleaseGraph(&graph);
    return VX_ERROR_NO_RESOURCES;
  }
  vx_status status = vxVerifyGraph(graph);
  if (status == VX_SUCCESS) status = vxProcessGraph(graph);
  vxReleaseNode(&node);
  vxReleaseGraph(&graph);
  return status;
}

vx_status extract_channels(vx_image rgb, vx_image c0, vx_image c1, vx_image c2, vx_uint32 width,
                           vx_uint32 height) {
  mapped_patch in, out[3];
  vx_image outs[3] = {c0, c1, c2};
  vx_status status = map_image(rgb, width, height, VX_READ_ONLY, in);
  int mapped = 0;
  for (; status == VX_SUCCESS && mapped < 3; ++mapped) {
    status = map_image(outs[mapped], width, height, VX_WRITE_ONLY, out[mapped]);
    if (status != VX_SUCCESS) break;
  }
  if (status == VX_SUCCESS) {
    for (vx_uint32 y = 0; y < height; ++y) {
      const uint8_t* src = in.ptr + static_cast<int64_t>(y) * in.addr.stride_y;
      uint8_t* dst[3];
      for (int c = 0; c < 3; ++c) dst[c] = out[c].ptr + static_cast<int64_t>(y) * out[c].addr.stride_y;
      for (vx_uint32 x = 0; x < width; ++x) {
        const uint8_t* px = src + static_cast<int64_t>(x) * in.addr.stride_x;
        for (int c = 0; c < 3; ++c) dst[c][static_cast<int64_t>(x) * out[c].addr.stride_x] = px[c];
      }
    }
  }
  for (int c = 0; c < mapped; ++c) vxUnmapImagePatch(outs[c], out[c].id);
  if (in.id) vxUnmapImagePatch(rgb, in.id);
  return status;
}

bool save_channel_to_file(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path) {
  return save_rows(image, width, height, 1, path, "Failed to map image patch for saving: ", "Saved channel to: ",
                   true);
}

bool save_channel_to_file_p(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path) {
  return save_rows(image, width, height, 1, path, "Failed to map image patch for channel: ", "Channel saved to: ",
                   true);
}

bool save_rgb_frame(vx_image image, vx_uint32 width, vx_uint32 height, const std::string& path) {
  return save_rows(image, width, height, 3, path, "Failed to map RGB image patch for saving.", "RGB frame saved to: ",
                   false);
}

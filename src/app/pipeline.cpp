// The steps of one input, shared by edgehold and every thread of
// edgehold-batch.

#include "app/pipeline.h"

#include "common/bitmap.h"
#include "common/limits.h"
#include "decode/load.h"
#include "filter/smooth.h"
#include "output/save.h"

namespace {

// Hands the decoder's size of the pixels on to the target.
class size_to_target final : public size_listener {
 public:
  explicit size_to_target(result_target& target) noexcept : target_(target) {}
  void sized(std::uint64_t pixel_bytes) noexcept override { target_.sized(pixel_bytes); }

 private:
  result_target& target_;
};

outcome load_and_filter(const char* input_path, double radius, result_target& target,
                        bitmap_ptr& result) {
  bitmap_ptr input;
  size_to_target listener(target);
  // The limits that can change while a batch runs are read once an image.
  const outcome loaded = load_image(input_path, 0, limits_now(), input, &listener);
  if (!loaded.ok()) return loaded;
  if (!filter_takes(input.get())) return {failure::unsupported_color_mode};
  target.sized(bitmap_bytes(input.get()));
  result = smooth_image(input.get(), radius);
  // The kind was checked: a null result can only mean that memory ran out.
  if (!result) return {failure::out_of_memory};
  return {};
}

}  // namespace

namespace {

// The format that the library names for output_name, looked up once.
FREE_IMAGE_FORMAT output_format() noexcept {
  static const FREE_IMAGE_FORMAT format = format_named_by(output_name);
  return format;
}

}  // namespace

outcome save_result(FIBITMAP* result, const char* path) {
  if (output_format() == FIF_UNKNOWN) return {failure::no_output_format};
  return save_image(result, output_format(), path);
}

outcome save_result(FIBITMAP* result, const char* path, const std::string& record) {
  if (output_format() == FIF_UNKNOWN) return {failure::no_output_format};
  return save_image(result, output_format(), path, record);
}

outcome save_result_at(FIBITMAP* result, int dir, const char* name, const std::string& record) {
  if (output_format() == FIF_UNKNOWN) return {failure::no_output_format};
  return save_image_at(result, output_format(), dir, name, record);
}

outcome run_pipeline(const char* input_path, double radius, result_target& target,
                     failure_report& report) {
  bitmap_ptr result;
  outcome run = target.check();
  if (run.ok()) run = load_and_filter(input_path, radius, target, result);
  if (run.ok()) run = target.save(result.get());
  if (!run.ok()) report.failed(run);
  return run;
}

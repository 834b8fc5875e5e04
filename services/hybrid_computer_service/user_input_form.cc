#include "services/hybrid_computer_service/user_input_form.h"

#include <filesystem>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "services/hybrid_computer_service/screen_capture.h"
#include "services/hybrid_computer_service/tk_root.h"

namespace vt {
namespace {

constexpr const char* kScreenshotPath = "vdrive/temp_screenshot.png";
constexpr const char* kInputsPath = "vdrive/user_inputs.csv";
constexpr const char* kSubmitCommand = "vt_user_input_form_submit";
constexpr const char* kBrowseCommand = "vt_user_input_form_browse";

}  // namespace

// The fields a and b,c and d"e give a,"b,c","d""e" and CR LF. An empty field leaves nothing
// between its commas.
std::string csv_row(const std::vector<std::string>& fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) row += ',';
    const std::string& f = fields[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      row += f;
      continue;
    }
    row += '"';
    for (char c : f) {
      if (c == '"') row += '"';
      row += c;
    }
    row += '"';
  }
  return row + "\r\n";
}

UserInputForm::UserInputForm(TkRoot& tk) : root_(tk) {
  // Done before any Tk call: on failure the window is untouched, ok() turns false and the
  // destructor has nothing to undo.
  if (Status saved = save_screenshot_png(kScreenshotPath); !saved) {
    error_ = saved.message();
    log::get("user_input_form")->error("Cannot take the screenshot: {}", error_);
    return;
  }
  // A lambda without captures converts to the plain function pointer that add_command takes, so
  // the form travels as the data pointer. The pointer stays valid because a form cannot be copied
  // or moved and its destructor removes the command.
  root_.add_command(kSubmitCommand, [](void* self) { static_cast<UserInputForm*>(self)->submit(); }, this);
  root_.add_command(kBrowseCommand, [](void* self) {
    auto* form = static_cast<UserInputForm*>(self);
    form->open_file(form->file_label);
  }, this);

  int spacer = 0;
  auto add_spacer = [&] {
    std::string name = ".spacer" + std::to_string(++spacer);
    root_.call({"label", name, "-bg", "black"});
    root_.call({"pack", name});
  };
  int title = 0;
  auto add_title = [&](const std::string& text) {
    std::string name = ".title" + std::to_string(++title);
    root_.call({"label", name, "-text", text, "-fg", "white", "-bg", "black", "-font", "Arial 14"});
    root_.call({"pack", name});
  };
  auto add_text_area = [&](const std::string& name) {
    root_.call({"text", name, "-height", "5", "-width", "50", "-highlightbackground", "black"});
    root_.call({"pack", name});
  };

  root_.call({"wm", "title", ".", "New Node Event Action"});
  root_.call({"wm", "geometry", ".", "850x1200"});
  root_.call({root, "configure", "-bg", "black"});

  // pack stacks widgets from the top in call order, so the order of the calls below is the layout.
  add_spacer();
  add_title("Screenshot");
  // Every fourth pixel in each direction: a quarter of the width and height.
  std::string full = screenshot_image + "_full";
  // The full image is only a step: 1920x1080 is copied down to 480x270, then the large one is
  // deleted.
  root_.call({"image", "create", "photo", full, "-file", kScreenshotPath});
  root_.call({"image", "create", "photo", screenshot_image});
  root_.call({screenshot_image, "copy", full, "-subsample", "4", "4"});
  root_.call({"image", "delete", full});
  root_.call({"label", screenshot_label, "-image", screenshot_image, "-bg", "black"});
  root_.call({"pack", screenshot_label});
  add_spacer();
  add_spacer();
  add_title("upload file:");
  root_.call({"label", file_label, "-text", "No file selected", "-fg", "white", "-bg", "black", "-font",
              "Arial 10"});
  root_.call({"pack", file_label});
  root_.call({"button", browse_button, "-text", "Browse", "-command", kBrowseCommand,
              "-highlightbackground", "black"});
  root_.call({"pack", browse_button});
  add_spacer();
  add_spacer();
  add_title("Prompt");
  add_text_area(code_engine_entry);
  add_spacer();
  add_title("Please describe the desired output:");
  add_text_area(output_entry);
  add_spacer();
  add_title("Please describe where and how the output will be used:");
  add_text_area(usage_entry);
  add_spacer();
  root_.call({"button", submit_button, "-text", "Submit", "-command", kSubmitCommand,
              "-highlightbackground", "black"});
  root_.call({"pack", submit_button});
}

UserInputForm::~UserInputForm() {
  if (!ok()) return;
  root_.remove_command(kSubmitCommand);
  root_.remove_command(kBrowseCommand);
  root_.call({"image", "delete", screenshot_image});
}

std::string UserInputForm::text_of(const std::string& text_area) {
  std::string value;
  // A Tk text widget ends its content with a newline of its own, which "end" includes; the trim is
  // there to drop it.
  root_.call({text_area, "get", "1.0", "end"}, &value);
  return text::trim(value);
}

bool UserInputForm::submit() {
  std::string file;
  root_.call({file_label, "cget", "-text"}, &file);
  std::string row = csv_row({"", file, "", text_of(code_engine_entry), text_of(output_entry),
                             text_of(usage_entry)});
  std::error_code ec;
  bool empty = !std::filesystem::exists(kInputsPath, ec) || std::filesystem::file_size(kInputsPath, ec) == 0;
  if (empty) row = csv_row({"Image", "File", "Sound", "Code Engine", "Output", "Usage"}) + row;
  // Never through a link: the drive folder's files may be planted by others.
  if (auto failed = append_to_file(kInputsPath, row)) {
    log::get("user_input_form")->error("Cannot append to {}: {}", kInputsPath, failed->message());
    return false;
  }
  print_line(std::string("Data appended to ") + kInputsPath);
  root_.call({"destroy", root});
  return true;
}

void UserInputForm::open_file(const std::string& label) {
  std::string chosen;
  // Cancelling is a successful call with an empty result, so both tests are needed.
  if (root_.call({"tk_getOpenFile"}, &chosen) && !chosen.empty())
    root_.call({label, "configure", "-text", chosen});
}

}  // namespace vt

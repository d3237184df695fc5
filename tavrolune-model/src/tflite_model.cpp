#include "tavrolune-model/src/tflite_model.hpp"

#include "tavrolune-model/src/package.hpp"

namespace tavrolune_model::tflite_model {

using tflitec_sys::ModelBytes;
using tflitec_sys::TfLiteApi;

namespace {

// Opens the plug-in and makes its delegate. Both entry points are resolved before the delegate is
// made, so that a failure never leaves behind a delegate nobody can destroy. On failure the
// plug-in is unloaded again.
tavrolune::Result<tflitec_sys::ExternalDelegate> load_external_delegate(const std::string& name) {
    auto plugin = tavrolune::SharedLibrary::open(name);
    if (!plugin) return plugin.error().to_error();
    auto create = plugin->lookup("tflite_plugin_create_delegate");
    if (!create) return create.error().to_error();
    auto destroy = plugin->lookup("tflite_plugin_destroy_delegate");
    if (!destroy) return destroy.error().to_error();
    // POSIX guarantees that object and function pointers convert into each other.
    const auto create_fn = reinterpret_cast<decltype(&::tflite_plugin_create_delegate)>(*create);
    const auto destroy_fn = reinterpret_cast<decltype(&::tflite_plugin_destroy_delegate)>(*destroy);
    TfLiteDelegate* delegate = create_fn(nullptr, nullptr, 0, nullptr);
    if (delegate == nullptr)
        return tavrolune::Error{tavrolune::ErrorKind::InvalidArgument,
                                "tflite_plugin_create_delegate returned NULL"};
    return tflitec_sys::ExternalDelegate{delegate, destroy_fn, std::move(plugin).value()};
}

}  // namespace

tavrolune::Result<TfliteModel> create_tflite_model(const std::shared_ptr<const TfLiteApi>& api,
                                                   ModelBytes bytes,
                                                   std::optional<std::string> delegate_plugin,
                                                   std::optional<std::int32_t> threads) {
    auto model = tflitec_sys::ModelHandle::create(api, std::move(bytes));
    if (!model) return model.error().to_error();  // the bytes are already freed
    auto options = tflitec_sys::InterpreterOptionsHandle::create(api);
    if (!options) {
        model->reset();
        return options.error().to_error();
    }
    if (threads) options->set_num_threads(*threads);
    if (delegate_plugin) {
        auto delegate = load_external_delegate(*delegate_plugin);
        if (!delegate) {
            options->reset();
            model->reset();
            return std::move(delegate).error();
        }
        options->add_delegate(std::move(delegate).value());
    }
    auto interpreter = tflitec_sys::InterpreterHandle::create(*model, *options);
    if (!interpreter) {
        model->reset();    // model deleted, bytes freed
        options->reset();  // options deleted, then the delegate destroyed and its plug-in unloaded
        return interpreter.error().to_error();
    }
    auto allocated = interpreter->allocate_tensors();
    if (!allocated) {
        interpreter->reset();  // interpreter, delegate and plug-in, bytes
        model->reset();
        options->reset();
        return allocated.error().to_error();
    }
    // The C model and options may go as soon as the interpreter has its tensors.
    model->reset();
    options->reset();
    return load_model_from_package(std::move(interpreter).value());
}

}  // namespace tavrolune_model::tflite_model

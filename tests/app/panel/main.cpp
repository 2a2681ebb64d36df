// Qt Quick tests of the real panel on a real view model in a temporary home.
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQuickTest>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/ProxyViewModel.hpp"
#include "app/UpstreamPanelModel.hpp"
#include "app/traffic/TrafficViewModel.hpp"
#include "core/configuration/OrlinthDefaults.hpp"
#include "services/traffic/TrafficLog.hpp"
#include "support/TestSupport.hpp"

namespace {

// Counts the commits of the preference store (one per save).
class CountingStore : public orlinth::PreferenceStore {
public:
    explicit CountingStore(std::shared_ptr<orlinth::PreferenceStore> inner) : inner_(std::move(inner)) {}
    orlinth::PreferenceValues read() const override { return inner_->read(); }
    orlinth::PreferenceStoreStatus update(const Change& change) override {
        ++commits;
        return inner_->update(change);
    }
    int commits = 0;

private:
    std::shared_ptr<orlinth::PreferenceStore> inner_;
};

class SaveCounter : public QObject {
    Q_OBJECT
    Q_PROPERTY(int count READ count)
public:
    explicit SaveCounter(std::shared_ptr<CountingStore> store) : store_(std::move(store)) {}
    int count() const { return store_->commits; }

private:
    std::shared_ptr<CountingStore> store_;
};

// Hands records to the traffic log as the engine does (the traffic tab's
// rows), so the tests choose what the exchanges hold.
class TrafficFeed : public QObject {
    Q_OBJECT
public:
    explicit TrafficFeed(std::shared_ptr<orlinth::TrafficLog> log) : log_(std::move(log)) {}
    Q_INVOKABLE void submit(const QString& url, const QString& diagnostic, int status,
                            const QString& responseBody, bool truncated) {
        orlinth::TrafficRecord record;
        record.startedAt = orlinth::currentTimeMilliseconds();
        record.method = "GET";
        record.url = url.toStdString();
        record.answer = diagnostic.contains("mock=") ? "mock" : "upstream";
        record.status = status;
        if (!diagnostic.isEmpty()) record.diagnostic = diagnostic.toStdString();
        record.requestHeaders = {{"Host", "api.example.test"}, {"Accept", "application/json"}};
        record.responseHeaders = {{"Content-Type", "application/json"}};
        record.responseBodySize = static_cast<std::uint64_t>(responseBody.toUtf8().size());
        if (!responseBody.isEmpty())
            record.responseBody = orlinth::TrafficBody{responseBody.toStdString(), false, truncated};
        log_->submit(std::move(record));
    }

    // An exchange of the given app, which the rules did not touch.
    Q_INVOKABLE void submitFromApp(const QString& url, const QString& appName, const QString& executable) {
        orlinth::TrafficRecord record;
        record.startedAt = orlinth::currentTimeMilliseconds();
        record.method = "GET";
        record.url = url.toStdString();
        record.answer = "upstream";
        record.status = 200;
        record.app = appName.toStdString();
        record.appExecutable = executable.toStdString();
        log_->submit(std::move(record));
    }

private:
    std::shared_ptr<orlinth::TrafficLog> log_;
};

// The upstream setting's file as text ("" when there is none).
class UpstreamFile : public QObject {
    Q_OBJECT
public:
    Q_INVOKABLE QString read() const {
        const auto path = orlinth::UpstreamSettingsStore::defaultPath();
        return std::filesystem::exists(path) ? QString::fromStdString(orlinth::test::readFile(path))
                                             : QString();
    }
};

class Setup : public QObject {
    Q_OBJECT
public:
    Setup() {
        const auto& root = home_.path();
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root / "shared").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
        ::setenv("GSETTINGS_SCHEMA_DIR", "/usr/share/glib-2.0/schemas", 1);
        ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        // Two applications for the chooser.
        orlinth::test::writeFile(root / "data/applications/firefox-esr.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Firefox ESR\nExec=firefox-esr %u\n"
                                 "Categories=Network;WebBrowser;\n");
        orlinth::test::writeFile(
            root / "data/applications/editor.desktop",
            "[Desktop Entry]\nType=Application\nName=Editor\nExec=orlinth-test-editor %F\n");
    }

public Q_SLOTS:
    void qmlEngineAvailable(QQmlEngine* engine) {
        auto services = orlinth::ProxyViewModelServices::standard();
        store_ = std::make_shared<CountingStore>(services.defaults);
        services.defaults = store_;
        services.observeExternalChanges = false;
        model_ = std::make_unique<orlinth::ProxyViewModel>(std::move(services));
        counter_ = std::make_unique<SaveCounter>(store_);
        traffic_ =
            std::make_unique<orlinth::TrafficViewModel>(*model_, model_->trafficLog(), model_->preferences());
        feed_ = std::make_unique<TrafficFeed>(model_->trafficLog());
        engine->rootContext()->setContextProperty("viewModel", model_.get());
        engine->rootContext()->setContextProperty("trafficView", traffic_.get());
        engine->rootContext()->setContextProperty("trafficFeed", feed_.get());
        engine->rootContext()->setContextProperty("saveCounter", counter_.get());
        upstream_ = std::make_unique<orlinth::UpstreamPanelModel>(model_->preferences());
        engine->rootContext()->setContextProperty("upstreamPanel", upstream_.get());
        engine->rootContext()->setContextProperty("upstreamFile", &upstreamFile_);
    }
    void cleanupTestCase() {
        if (model_ && model_->isRunning()) {
            bool done = false;
            model_->stopProxyForTermination([&](bool) { done = true; });
            while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
    }

private:
    orlinth::test::TemporaryDirectory home_;
    std::shared_ptr<CountingStore> store_;
    std::unique_ptr<orlinth::ProxyViewModel> model_;
    std::unique_ptr<SaveCounter> counter_;
    std::unique_ptr<orlinth::TrafficViewModel> traffic_;
    std::unique_ptr<TrafficFeed> feed_;
    std::unique_ptr<orlinth::UpstreamPanelModel> upstream_;
    UpstreamFile upstreamFile_;
};

}  // namespace

QUICK_TEST_MAIN_WITH_SETUP(panel, Setup)

#include "main.moc"

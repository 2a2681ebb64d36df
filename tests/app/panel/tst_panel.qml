import QtQuick
import QtTest
import "qrc:/qml"

Item {
    width: 760
    height: 1400

    ProxyPanel { id: panel; anchors.fill: parent }

    TestCase {
        name: "Panel"
        when: windowShown

        function find(item, name) {
            if (!item) return null
            if (item.objectName === name) return item
            const lists = [item.children || [], item.data || []]
            for (const list of lists)
                for (let i = 0; i < list.length; ++i) {
                    const found = find(list[i], name)
                    if (found) return found
                }
            if (item.contentItem && item.contentItem !== item) return find(item.contentItem, name)
            return null
        }
        // Clicks where the item is once the layouts above it have placed it:
        // a layout places its children when the window is next polished, and
        // a click before that lands on whatever was there (a person clicks
        // on what the last frame showed).
        function click(item) {
            for (let above = item; above; above = above.parent)
                if (isPolishScheduled(above)) {
                    waitForItemPolished(above)
                    break
                }
            mouseClick(item)
        }
        function models() {
            return { forwarding: viewModel.forwardRuleGroups, headers: viewModel.headerRules,
                     cors: viewModel.corsRules, mock: viewModel.mockRules,
                     mapLocal: viewModel.mapLocalRules, throttle: viewModel.throttleRules }
        }

        function test_1_eachTabsAddButtonAddsARowAndSaves() {
            for (const key of ["forwarding", "headers", "cors", "mock", "mapLocal", "throttle"]) {
                panel.selectedTab = key
                const section = find(panel, "section_" + key)
                verify(section.visible, key)
                const before = models()[key].count
                const saves = saveCounter.count
                click(find(section, "addButton"))
                compare(models()[key].count, before + 1, key)
                verify(saveCounter.count > saves, key)
            }
        }

        function test_2_editingAFieldSavesOnce() {
            panel.selectedTab = "cors"
            const section = find(panel, "section_cors")
            wait(50)
            const input = find(find(section, "urlContains"), "input")
            verify(input)
            click(input)
            const saves = saveCounter.count
            keyClick(Qt.Key_A)
            compare(saveCounter.count, saves + 1)
            compare(viewModel.corsRules.get(viewModel.corsRules.count - 1).urlContains, "a")
            keyClick(Qt.Key_B)
            compare(saveCounter.count, saves + 2)
            verify(input.activeFocus, "the field keeps its focus while the list updates")
        }

        function test_3_theChooserTogglesATokenTwiceBackToTheFormerSelection() {
            viewModel.sourceApps = "chromium, orlinth-test-editor"
            click(find(panel, "chooseApps"))
            const sheet = find(panel, "appSheet")
            tryCompare(sheet, "opened", true)
            const row = find(sheet.contentItem, "app_firefox-esr")
            verify(row, "the scanned application is listed")
            click(row)
            compare(viewModel.sourceApps, "chromium\norlinth-test-editor\nfirefox-esr")
            click(find(sheet.contentItem, "app_firefox-esr"))
            compare(viewModel.sourceApps, "chromium\norlinth-test-editor")
            compare(find(panel, "selectionTitle").text, "chromium、Editor")
            sheet.close()
        }

        function test_0_theStartButtonsFourTitles() {
            const button = find(panel, "toggleButton")
            compare(button.text, "开启代理")
            click(button)
            compare(button.text, "正在开启...")
            tryCompare(button, "text", "关闭代理", 60000)
            click(button)
            compare(button.text, "正在关闭...")
            tryCompare(button, "text", "开启代理", 60000)
        }

        function test_4_theTrafficTabListsFiltersAndDetailsExchanges() {
            click(find(panel, "tab_traffic"))
            compare(panel.selectedTab, "traffic")
            const section = find(panel, "section_traffic")
            verify(section.visible)
            const list = find(section, "trafficList")
            trafficFeed.submit("http://api.example.test/users?id=7", "proxy=active; mock=/users; app=all", 200,
                               "{\"user\":{\"id\":7}}", false)
            trafficFeed.submit("http://static.example.test/app.js", "proxy=active; matched=none; app=all", 404, "", false)
            trafficFeed.submit("http://other.example.test/", "", 200, "", false)
            tryCompare(list, "count", 3)

            // Filter text, then only what a rule touched.
            const filter = find(section, "trafficFilter")
            click(filter)
            keyClick(Qt.Key_S); keyClick(Qt.Key_T); keyClick(Qt.Key_A); keyClick(Qt.Key_T)
            compare(list.count, 1)
            filter.text = ""
            compare(list.count, 3)
            const onlyRules = find(section, "onlyRuleTouched")
            click(onlyRules)
            compare(list.count, 1)
            click(onlyRules)
            compare(list.count, 3)

            // The out-of-scope exchange (no diagnostic value) is greyed.
            list.positionViewAtBeginning()
            wait(50)
            verify(list.itemAtIndex(0).outOfScope, "newest row: the other application's exchange")
            verify(!list.itemAtIndex(2).outOfScope)

            // The detail of the mocked exchange: its body and its rule.
            click(list.itemAtIndex(2))
            const detail = find(section, "exchangeDetail")
            tryCompare(detail, "visible", true)
            compare(find(detail, "detailURL").url, "http://api.example.test/users?id=7")
            find(detail, "detailPages").currentIndex = 3
            const body = find(find(detail, "responseBodyView"), "bodyText")
            compare(body.text, "{\n  \"user\": {\n    \"id\": 7\n  }\n}")
            verify(!find(find(detail, "responseBodyView"), "truncatedBadge").parent.visible)
            const link = find(detail, "ruleLink_mock")
            wait(50)  // the detail's rows are laid out
            click(link)
            compare(panel.selectedTab, "mock")

            // A rule made from it opens its tab.
            panel.selectedTab = "traffic"
            const mocks = viewModel.mockRules.count
            wait(50)
            click(find(detail, "mockFromExchange"))
            compare(viewModel.mockRules.count, mocks + 1)
            compare(viewModel.mockRules.get(mocks).urlContains, "http://api.example.test/users")
            compare(panel.selectedTab, "mock")

            // A cut body says so; clearing empties the list and the detail.
            panel.selectedTab = "traffic"
            trafficFeed.submit("http://api.example.test/big", "proxy=active; matched=none; app=all", 200, "{\"a\":", true)
            tryCompare(list, "count", 4)
            click(list.itemAtIndex(0))
            find(detail, "detailPages").currentIndex = 3
            verify(find(find(detail, "responseBodyView"), "truncatedBadge").parent.visible)
            click(find(section, "clearButton"))
            compare(list.count, 0)
            verify(!detail.visible)
        }
    
        function test_5_aRefusedEditShowsItsErrorUnderTheFieldAndInTheBanner() {
            // One group with one valid entry.
            panel.selectedTab = "forwarding"
            const section = find(panel, "section_forwarding")
            const groups = viewModel.forwardRuleGroups
            while (groups.count > 0) viewModel.deleteForwardRuleGroup(groups.get(0).id)
            const groupId = viewModel.addForwardRuleGroup()
            viewModel.importForwardRules(groupId, "api.example.test http://127.0.0.1:3000")
            for (const entry of groups.get(0).entries)
                if (entry.matchText === "") viewModel.deleteForwardRuleEntry(groupId, entry.id)
            compare(groups.get(0).entries.length, 1)
            wait(50)
            const target = find(section, "targetURL")
            const input = find(target, "input")
            const banner = find(panel, "errorBanner")
            verify(!banner.visible, "no error yet")
            click(input)
            input.selectAll()
            keyClick(Qt.Key_X)
            verify(viewModel.errorText !== "")
            // Under the field: the marker and the validator's own message;
            // the field keeps what was typed.
            tryCompare(find(target, "unsavedNote"), "visible", true)
            compare(find(target, "unsavedMarker").text, "未保存")
            compare(find(target, "unsavedError").text, viewModel.errorText)
            compare(input.text, "x")
            verify(!find(find(section, "matchText"), "unsavedNote").visible, "only the edited field is marked")
            // The banner shows the same error until dismissed.
            verify(banner.visible)
            compare(find(banner, "errorBannerText").text, viewModel.errorText)
            click(find(banner, "dismissError"))
            verify(!banner.visible)
            // A new error shows again; a valid text is saved and clears both.
            click(input)
            keyClick(Qt.Key_End)
            keyClick(Qt.Key_Y)
            compare(input.text, "xy")
            tryCompare(banner, "visible", true)
            input.selectAll()
            for (const key of "http://127.0.0.1:4000") keyClick(key)
            compare(viewModel.errorText, "")
            verify(!banner.visible)
            verify(!find(target, "unsavedNote").visible)
            compare(viewModel.forwardRuleGroups.get(0).entries[0].targetURL, "http://127.0.0.1:4000")
        }
    
        function test_6_theAddressLinesAndTheFixedPortField() {
            const toggle = find(panel, "toggleButton")
            const lines = find(panel, "proxyAddress")
            verify(!lines.visible, "no address while stopped")
            click(toggle)
            tryCompare(toggle, "text", "关闭代理", 60000)
            const address = "127.0.0.1:" + viewModel.activeListenPort
            verify(lines.visible)
            compare(find(lines, "addressText").text, address)
            compare(find(lines, "exportText").text,
                    "export http_proxy=http://" + address + " https_proxy=http://" + address)

            // Not a port: the error, nothing stored; the field keeps its text.
            const input = find(panel, "fixedPortInput")
            const banner = find(panel, "errorBanner")
            input.text = "70000"
            click(find(panel, "applyFixedPort"))
            compare(viewModel.fixedPortText, "")
            verify(banner.visible)
            verify(find(banner, "errorBannerText").text.indexOf("70000") >= 0)
            compare(input.text, "70000")
            // The running proxy's own port is accepted (Enter applies).
            click(input)
            input.selectAll()
            for (const key of String(viewModel.activeListenPort)) keyClick(key)
            keyClick(Qt.Key_Return)
            compare(viewModel.fixedPortText, String(viewModel.activeListenPort))
            verify(!banner.visible)
            click(toggle)
            tryCompare(toggle, "text", "开启代理", 60000)
            verify(!lines.visible)
            input.text = ""
            click(find(panel, "applyFixedPort"))
            compare(viewModel.fixedPortText, "")
        }
    
        function test_7_theChooserAddsAnExecutableByName() {
            compare(find(panel, "scopeLine").text, "规则只作用于所选 App；其他 App 的请求直接通过")
            viewModel.sourceApps = "chromium"
            click(find(panel, "chooseApps"))
            const sheet = find(panel, "appSheet")
            tryCompare(sheet, "opened", true)
            const name = find(sheet.contentItem, "addAppName")
            const error = find(sheet.contentItem, "addAppError")
            // A name that is not an executable's: the error, nothing added.
            for (const refused of ["a b", "/usr/bin/curl", "x,y"]) {
                name.text = refused
                click(find(sheet.contentItem, "addAppButton"))
                compare(viewModel.sourceApps, "chromium", refused)
                verify(error.visible, refused)
                compare(name.text, refused)
            }
            click(name)
            name.selectAll()
            for (const key of "python3") keyClick(key)
            click(find(sheet.contentItem, "addAppButton"))
            compare(viewModel.sourceApps, "chromium\npython3")
            compare(name.text, "")
            verify(!error.visible)
            name.text = "curl"
            click(name)
            keyClick(Qt.Key_Return)
            compare(viewModel.sourceApps, "chromium\npython3\ncurl")
            // Adding a selected name again keeps it selected once.
            name.text = "curl"
            click(find(sheet.contentItem, "addAppButton"))
            compare(viewModel.sourceApps, "chromium\npython3\ncurl")
            sheet.close()
        }

        function test_8_theChooserOffersAppsSeenLatelyThatTheRulesDoNotTouch() {
            viewModel.sourceApps = "chromium"
            trafficFeed.submitFromApp("http://127.0.0.1:9/a", "node", "node")
            trafficFeed.submitFromApp("http://127.0.0.1:9/b", "Chromium", "chromium")
            trafficFeed.submitFromApp("http://127.0.0.1:9/c", "Visual Studio Code", "code")
            tryVerify(function() { return trafficView.recentApps.length === 2 })
            // Most recent first; the selected browser is not offered.
            compare(trafficView.recentApps[0].executableName, "code")
            compare(trafficView.recentApps[1].executableName, "node")
            click(find(panel, "chooseApps"))
            const sheet = find(panel, "appSheet")
            tryCompare(sheet, "opened", true)
            const recent = find(sheet.contentItem, "recentApps")
            tryVerify(function() { return recent.visible })
            const node = find(sheet.contentItem, "recent_node")
            compare(node.text, "node")
            compare(find(sheet.contentItem, "recent_code").text, "Visual Studio Code（code）")
            click(node)
            compare(viewModel.sourceApps, "chromium\nnode")
            tryVerify(function() { return trafficView.recentApps.length === 1 })
            click(find(sheet.contentItem, "recent_code"))
            compare(viewModel.sourceApps, "chromium\nnode\ncode")
            tryVerify(function() { return !recent.visible })
            sheet.close()
        }

        function test_9_theUpstreamProxyFieldStoresWhatOrlinthctlReads() {
            const card = find(panel, "upstreamCard")
            verify(card.visible)
            compare(find(card, "upstreamEffective").text, "当前：直接连接目标服务器")
            const url = find(card, "upstreamURL")
            const bypass = find(card, "upstreamBypass")
            // A refused address: its error, nothing stored.
            url.text = "ftp://proxy.corp.test:21"
            click(find(card, "applyUpstream"))
            verify(find(card, "upstreamError").visible)
            verify(!upstreamPanel.configured)
            url.text = "http://alice:s3cret@proxy.corp.test:3128"
            bypass.text = "10.0.0.0/8, .corp.test"
            click(find(card, "applyUpstream"))
            verify(!find(card, "upstreamError").visible)
            verify(upstreamPanel.configured)
            // The field shows the credentials masked; the file keeps them.
            compare(url.text, "http://***:***@proxy.corp.test:3128")
            compare(find(card, "upstreamEffective").text, "当前：经 proxy.corp.test:3128 转出，来自此处的设置")
            let stored = JSON.parse(upstreamFile.read())
            compare(stored.username, "alice")
            compare(stored.password, "s3cret")
            compare(stored.bypass, ["10.0.0.0/8", ".corp.test"])
            // Applying the masked address again keeps the password.
            bypass.text = ""
            click(find(card, "applyUpstream"))
            stored = JSON.parse(upstreamFile.read())
            compare(stored.password, "s3cret")
            compare(stored.bypass, undefined)
            compare(bypass.text, "")
            click(find(card, "clearUpstream"))
            verify(!upstreamPanel.configured)
            compare(upstreamFile.read(), "")
            compare(url.text, "")
        }

        function test_10_mapLocalAndThrottleRowsEditLikeTheOtherRules() {
            panel.selectedTab = "mapLocal"
            const local = find(panel, "section_mapLocal")
            const localId = viewModel.addMapLocalRule()
            wait(50)
            const rows = viewModel.mapLocalRules
            const url = find(find(local, "urlContains"), "input")
            click(url)
            for (const key of "/assets") keyClick(key)
            // A match without an absolute path is not saved, and says why.
            const path = find(local, "localPath")
            tryCompare(find(path, "unsavedNote"), "visible", false)
            verify(viewModel.errorText.indexOf("本地映射需要填写本地路径") >= 0, viewModel.errorText)
            const pathInput = find(path, "input")
            click(pathInput)
            for (const key of "dist") keyClick(key)
            tryCompare(find(path, "unsavedNote"), "visible", true)
            compare(find(path, "unsavedError").text, "本地映射的路径需要是绝对路径：dist。")
            pathInput.selectAll()
            for (const key of "/srv/dist") keyClick(key)
            compare(viewModel.errorText, "")
            compare(rows.get(rows.count - 1).localPath, "/srv/dist")
            compare(rows.get(rows.count - 1).urlContains, "/assets")
            viewModel.deleteMapLocalRule(localId)

            panel.selectedTab = "throttle"
            const throttle = find(panel, "section_throttle")
            const throttles = viewModel.throttleRules
            while (throttles.count > 0) viewModel.deleteThrottleRule(throttles.get(0).id)
            viewModel.addThrottleRule()
            wait(50)
            compare(throttles.get(0).latencyMs, "300")
            click(find(throttle, "preset_Slow 4G"))
            compare(throttles.get(0).latencyMs, "150")
            compare(throttles.get(0).downloadKiBps, "500")
            compare(throttles.get(0).uploadKiBps, "250")
            // Only digits reach a figure.
            const latency = find(find(throttle, "latencyMs"), "input")
            click(latency)
            latency.selectAll()
            for (const key of "4x5") keyClick(key)
            compare(latency.text, "45")
            compare(throttles.get(0).latencyMs, "45")
            // A figure out of bounds is refused with its own message.
            latency.selectAll()
            for (const key of "99999") keyClick(key)
            tryCompare(find(find(throttle, "latencyMs"), "unsavedNote"), "visible", true)
            compare(viewModel.errorText, "限速规则的延迟需要是 0-60000 毫秒。")
            compare(throttles.get(0).latencyMs, "99999", "the field keeps what was typed")
            latency.selectAll()
            keyClick(Qt.Key_0)
            compare(viewModel.errorText, "")
        }

        function test_11_aPartialImportLeavesTheSkippedLinesToMend() {
            const groupId = viewModel.addForwardRuleGroup()
            const localBefore = viewModel.mapLocalRules.count
            const throttleBefore = viewModel.throttleRules.count
            const outcome = viewModel.importForwardRules(groupId,
                "a.example.test http://127.0.0.1:3000\n" +
                "lonely\n" +
                "b.example.test file:///srv/site\n" +
                "c.example.test resDelay://200\n" +
                "d.example.test statusCode://500")
            verify(outcome.clearsPastedText)
            verify(!outcome.closesWindow)
            compare(outcome.remainingText, "lonely\nd.example.test statusCode://500")
            compare(viewModel.mapLocalRules.count, localBefore + 1)
            compare(viewModel.throttleRules.count, throttleBefore + 1)
            compare(viewModel.throttleRules.get(viewModel.throttleRules.count - 1).latencyMs, "200")
            viewModel.deleteForwardRuleGroup(groupId)
        }
    }
}

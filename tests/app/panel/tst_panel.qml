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
        function models() {
            return { forwarding: viewModel.forwardRuleGroups, headers: viewModel.headerRules,
                     cors: viewModel.corsRules, mock: viewModel.mockRules }
        }

        function test_1_eachTabsAddButtonAddsARowAndSaves() {
            for (const key of ["forwarding", "headers", "cors", "mock"]) {
                panel.selectedTab = key
                const section = find(panel, "section_" + key)
                verify(section.visible, key)
                const before = models()[key].count
                const saves = saveCounter.count
                mouseClick(find(section, "addButton"))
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
            mouseClick(input)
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
            mouseClick(find(panel, "chooseApps"))
            const sheet = find(panel, "appSheet")
            tryCompare(sheet, "opened", true)
            const row = find(sheet.contentItem, "app_firefox-esr")
            verify(row, "the scanned application is listed")
            mouseClick(row)
            compare(viewModel.sourceApps, "chromium\norlinth-test-editor\nfirefox-esr")
            mouseClick(find(sheet.contentItem, "app_firefox-esr"))
            compare(viewModel.sourceApps, "chromium\norlinth-test-editor")
            compare(find(panel, "selectionTitle").text, "chromium、Editor")
            sheet.close()
        }

        function test_0_theStartButtonsFourTitles() {
            const button = find(panel, "toggleButton")
            compare(button.text, "开启代理")
            mouseClick(button)
            compare(button.text, "正在开启...")
            tryCompare(button, "text", "关闭代理", 60000)
            mouseClick(button)
            compare(button.text, "正在关闭...")
            tryCompare(button, "text", "开启代理", 60000)
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Kolv
import "Pages.js" as Pages

// The settings section's first page.
Item {
    id: page
    function openOver(file, props) { Pages.openOver(page, Qt.resolvedUrl(file), props) }
    readonly property bool selfUpdates: AppModel.device !== null && AppModel.device.store === "site"

    // The title stays put while the page scrolls under it.
    PageTitle {
        id: pageTitle
        x: 16
        y: 4
        width: page.width - 32
        title: "Настройки"
    }
    Flickable {
        id: flick
        anchors.top: pageTitle.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentHeight: column.implicitHeight + 4 + 28
        clip: true
        ScrollBar.vertical: KitScrollBar {}

        Column {
            id: column
            x: 16
            width: flick.width - 32


            Loader {
                active: AppModel.updateAvailable
                visible: active
                width: parent.width
                source: Qt.resolvedUrl("../root/UpdateCard.qml")
            }
            Item { visible: AppModel.updateAvailable; width: 1; height: 22 }

            Caption { text: "Что идёт через VPN"; width: parent.width }
            Rows {
                width: parent.width
                ModeRow {
                    value: false
                    title: "Весь компьютер"
                    subtitle: "Все программы. Подходит почти всегда."
                }
                ModeRow {
                    value: true
                    title: "Только системный прокси"
                    subtitle: "Браузеры и программы, которые берут прокси из настроек системы; остальное идёт напрямую. Выберите, если VPN мешает другой программе."
                }
            }
            Item { width: 1; height: 10 }
            Rows {
                width: parent.width
                RuDirectRow {}
            }
            MutedText {
                visible: AppModel.vpnStatus.wanted
                topPadding: 8
                leftPadding: 4
                width: parent.width
                size: 13
                text: "VPN включён: после выбора он переподключится сам."
            }

            Item { width: 1; height: 22 }
            Caption { text: "Запуск"; width: parent.width }
            Rows {
                width: parent.width
                RowItem {
                    icon: "rocket_launch"
                    title: "Запускать при входе в систему"
                    subtitle: "Значком рядом с часами, без окна"
                    trailing: KitSwitch {
                        checked: AppModel.startsAtLogin
                        Accessible.name: "Запускать при входе в систему"
                        onToggled: { AppModel.setStartsAtLogin(checked); checked = Qt.binding(() => AppModel.startsAtLogin) }
                    }
                    action: function () { AppModel.setStartsAtLogin(!AppModel.startsAtLogin) }
                }
            }

            Item { width: 1; height: 22 }
            Caption { text: "Уведомления"; width: parent.width }
            Rows {
                width: parent.width
                NewsRow {}
            }

            Item { width: 1; height: 22 }
            Caption { text: "Приложение"; width: parent.width }
            Rows {
                width: parent.width
                ServersRow {}
                RowItem {
                    visible: page.selfUpdates
                    icon: "system_update"
                    title: "Обновление"
                    subtitle: AppModel.checkingUpdate ? "Проверяем…"
                        : AppModel.updateAvailable ? "Доступна версия " + AppModel.releaseName
                        : "У вас последняя версия: " + (AppModel.device ? AppModel.device.appVersion : "")
                    trailing: AppModel.checkingUpdate ? checking : checkWord
                    action: AppModel.checkingUpdate ? null : function () { AppModel.checkUpdate() }
                    property Item checking: BusyIndicator { width: 18; height: 18; padding: 0; running: visible }
                    property Item checkWord: MutedText { text: "Проверить"; size: 14 }
                }
                RowItem {
                    icon: "monitor_heart"
                    title: "Диагностика"
                    subtitle: "Проверка связи с серверами KOLV, отчёт для поддержки"
                    action: function () { page.openOver("DiagnosticsScreen.qml") }
                }
                PrivacyRow { onOpen: page.openOver("../root/PrivacyScreen.qml", { topInset: Pages.insetOf(page) }) }
            }

            Item { visible: AppModel.note !== null; width: 1; height: 12 }
            Problem {
                visible: AppModel.note !== null
                width: parent.width
                text: AppModel.note || ""
            }

            Item { width: 1; height: 22 }
            Rows {
                width: parent.width
                SignOutRow {}
            }
            Item { width: 1; height: 18 }
            VersionLine {}
        }
    }
}

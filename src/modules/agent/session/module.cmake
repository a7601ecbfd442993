# What this module builds on besides the layers below the modules.
set(MODULE_USES agent/bootstrap agent/feishuauth agent/model agent/modelcatalog agent/modelsource agent/newapi agent/role agent/kit agent/voice agent/runtime/acp agent/profiles)
# Letter classes, case and the Han-to-Latin transliteration of voice wake; the Markdown patterns.
set(MODULE_LIBS ICU::uc ICU::i18n PkgConfig::RE2)

<?xml version="1.0" encoding="UTF-8"?>
<!-- Turns the strings master UIdata.xml into the flat file of one language, /translated/UIData-<ll-CC>.xml,
     which the pages load. Every text is taken in the chosen Language and, where that language has
     none, in en-US. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform" xmlns:u="urn:uidata"
                exclude-result-prefixes="u">
  <xsl:output method="xml" encoding="UTF-8" indent="no"/>
  <xsl:strip-space elements="*"/>

  <xsl:param name="Language" select="'en-US'"/>

  <xsl:key name="string" match="u:localization/u:strings/u:item" use="@id"/>
  <xsl:key name="image" match="u:images/u:item" use="@id"/>
  <xsl:key name="definition" match="u:settings/u:deviceSettings/u:item" use="@id"/>
  <xsl:key name="options" match="u:settings/u:settingValues/u:options" use="@id"/>

  <!-- The text of a string id: Language first, en-US when Language has no (non-empty) text. -->
  <xsl:template name="text">
    <xsl:param name="id"/>
    <xsl:variable name="item" select="key('string', $id)"/>
    <xsl:variable name="own" select="$item/u:string[@lang = $Language][string-length(.) &gt; 0]"/>
    <xsl:choose>
      <xsl:when test="$own">
        <xsl:value-of select="$own[1]"/>
      </xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="$item/u:string[@lang = 'en-US'][1]"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="/u:UIdata">
    <translation>
      <static>
        <xsl:for-each select="u:localization/u:DomStringMap/u:item">
          <item domid="{@domid}">
            <xsl:if test="@attrname">
              <xsl:attribute name="attrname">
                <xsl:value-of select="@attrname"/>
              </xsl:attribute>
            </xsl:if>
            <xsl:call-template name="text">
              <xsl:with-param name="id" select="@stringID"/>
            </xsl:call-template>
          </item>
        </xsl:for-each>
      </static>
      <devices>
        <xsl:for-each select="u:devices/u:item">
          <xsl:variable name="row" select="."/>
          <xsl:for-each select="u:pid">
            <item name="{$row/@name}" pid="{.}" manufacturer="{$row/@manufacturer}" btName="{$row/@btName}"
                  productName="{$row/@productName}" settingsProfileID="{$row/@settingsProfileID}"
                  isRestoreDefaults="{$row/@isRestoreDefaults}" canClearDeviceList="{$row/@canClearDeviceList}">
              <xsl:attribute name="type">
                <xsl:call-template name="text">
                  <xsl:with-param name="id" select="$row/@typeStringID"/>
                </xsl:call-template>
              </xsl:attribute>
              <xsl:attribute name="img">
                <xsl:value-of select="key('image', $row/@imgID)/@filename"/>
              </xsl:attribute>
            </item>
          </xsl:for-each>
        </xsl:for-each>
      </devices>
      <errors>
        <xsl:for-each select="u:errors/*">
          <xsl:variable name="type" select="@id"/>
          <xsl:for-each select="u:item">
            <item errorType="{$type}" errorCode="{@id}">
              <xsl:attribute name="description">
                <xsl:call-template name="text">
                  <xsl:with-param name="id" select="@stringID"/>
                </xsl:call-template>
              </xsl:attribute>
            </item>
          </xsl:for-each>
        </xsl:for-each>
      </errors>
      <settings>
        <xsl:for-each select="u:settings/u:settingsProfiles/u:profile">
          <profile id="{@id}">
            <xsl:for-each select="u:group">
              <group name="{@name}" id="{@id}">
                <xsl:attribute name="menuName">
                  <xsl:call-template name="text">
                    <xsl:with-param name="id" select="@menuNameID"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:attribute name="title">
                  <xsl:call-template name="text">
                    <xsl:with-param name="id" select="@titleID"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:attribute name="subtitle">
                  <xsl:call-template name="text">
                    <xsl:with-param name="id" select="@subtitleID"/>
                  </xsl:call-template>
                </xsl:attribute>
                <xsl:for-each select="u:setting">
                  <xsl:variable name="definition" select="key('definition', @settingID)"/>
                  <setting settingID="{$definition/@setID}" templateType="{@templateType}" name="{$definition/@name}">
                    <xsl:attribute name="title">
                      <xsl:call-template name="text">
                        <xsl:with-param name="id" select="$definition/@titleStringID"/>
                      </xsl:call-template>
                    </xsl:attribute>
                    <xsl:attribute name="description">
                      <xsl:call-template name="text">
                        <xsl:with-param name="id" select="$definition/@descriptionStringID"/>
                      </xsl:call-template>
                    </xsl:attribute>
                    <xsl:if test="$definition/@titleNote">
                      <xsl:attribute name="titleNote">
                        <xsl:value-of select="$definition/@titleNote"/>
                      </xsl:attribute>
                    </xsl:if>
                    <xsl:if test="$definition/@descriptionNote">
                      <xsl:attribute name="descriptionNote">
                        <xsl:value-of select="$definition/@descriptionNote"/>
                      </xsl:attribute>
                    </xsl:if>
                    <xsl:for-each select="key('options', $definition/@settingValuesID)/u:item">
                      <value value="{@value}" style="{@style}" class="{@class}">
                        <xsl:call-template name="text">
                          <xsl:with-param name="id" select="@stringID"/>
                        </xsl:call-template>
                      </value>
                    </xsl:for-each>
                  </setting>
                </xsl:for-each>
              </group>
            </xsl:for-each>
          </profile>
        </xsl:for-each>
      </settings>
    </translation>
  </xsl:template>
</xsl:stylesheet>
